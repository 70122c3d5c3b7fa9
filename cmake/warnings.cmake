# Warnings for our own code; library headers come in as system headers.
add_compile_options(-Wall -Wextra -Wno-unused-parameter)
