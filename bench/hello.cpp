// The yardstick: a C++ program linked only against the C++ runtime.
#include <iostream>

int main() { std::cout << "hello world\n"; }
