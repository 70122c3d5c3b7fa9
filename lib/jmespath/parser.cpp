// Top-down operator precedence parser: tokens to the compiled tree.
#include <algorithm>

#include "jmespath/ast.hpp"
#include "jmespath/interpreter.hpp"
#include "jmespath/lexer.hpp"

namespace jmespath {

namespace {

// Binding powers: how tightly a token holds the expression on its left.
int bindingPower(Tok t) {
  // The loop in expression() goes on only while a token's power is strictly above rbp. So 0, the
  // default, ends every expression, and operators of equal power group to the left: a || b || c is
  // (a || b) || c.
  switch (t) {
    case Tok::Pipe: return 1;
    case Tok::Or: return 2;
    case Tok::And: return 3;
    // The comparators share one power above And, so a == b && c == d compares twice before it
    // combines.
    case Tok::Eq:
    case Tok::Ne:
    case Tok::Lt:
    case Tok::Le:
    case Tok::Gt:
    case Tok::Ge: return 5;
    // Must stay below kProjectionStop: in a[*].b[] the [] then ends the projection's right side
    // and flattens the whole projected list, not each element's b.
    case Tok::Flatten: return 9;
    case Tok::Star: return 20;
    case Tok::Filter: return 21;
    case Tok::Dot: return 40;
    case Tok::Not: return 45;
    case Tok::LBrace: return 50;
    case Tok::LBracket: return 55;
    case Tok::LParen: return 60;
    default: return 0;
  }
}

// Collects into leads the fields an expression reads directly from the value it is
// applied to: the first field of each operand that sees that value.
void leadFields(const Node& n, std::array<const Node*, 4>& leads) {
  // Fills the slots from the front and drops fields once all four are taken. The prefetch loops
  // stop at the first null slot, so there must be no gaps.
  auto add = [&](const Node* f) {
    for (auto& slot : leads) {
      if (slot == f) return;
      if (!slot) {
        slot = f;
        return;
      }
    }
  };
  switch (n.type) {
    case NodeType::Field: add(&n); return;
    // Only the first child sees the value itself; later ones work on what it yields. For
    // addresses.net[0] the lead is addresses alone.
    case NodeType::Chain:
    case NodeType::Projection:
    case NodeType::ValueProjection:
    case NodeType::FilterProjection:
    case NodeType::Flatten:
    case NodeType::Not: leadFields(n.child(0), leads); return;
    case NodeType::Or:
    case NodeType::And:
    case NodeType::Compare:
    case NodeType::MultiList:
    case NodeType::MultiHash:
    case NodeType::Call:
      for (const auto& c : n.children) {
        // An expression reference is applied to other values than this one; its own leads are
        // recorded on its node when node() builds it.
        if (c->type != NodeType::Expref) leadFields(*c, leads);
      }
      return;
    default: return;
  }
}

// Tokens below this power end a projection's right-hand side.
constexpr int kProjectionStop = 10;

// Pratt parser with two tokens of lookahead. nud() parses a token that starts an expression, led()
// one that continues the expression on its left; both receive a token already consumed, so cur()
// is the one after it.
class Parser {
 public:
  explicit Parser(std::string_view src) : src_(src), lexer_(src) {
    cur_ = lexer_.next();
    next_ = lexer_.next();
  }

  NodePtr parse() {
    NodePtr root = expression(0);
    // expression(0) also stops at a stray closing bracket or a second operand, which would
    // otherwise be dropped silently.
    if (cur().type != Tok::Eof) unexpected(cur());
    return root;
  }

 private:
  const Token& cur() const { return cur_; }
  const Token& peek() const { return next_; }
  // Consumes the current token and returns it.
  Token advance() {
    Token t = std::move(cur_);
    prevType_ = t.type;
    cur_ = std::move(next_);
    // Lexing runs ahead of parsing, so a bad character two tokens on is reported before the
    // current token has been judged. At the end the lexer repeats Eof, so advancing there is
    // harmless.
    next_ = lexer_.next();
    return t;
  }

  [[noreturn]] void unexpected(const Token& t) const {
    if (t.type == Tok::Eof) ThrowSyntax(t.pos, "unexpected end of expression");
    // Quotes the source by position because t.text is filled for identifiers only.
    ThrowSyntax(t.pos, "unexpected token '" + std::string(src_.substr(t.pos, t.len)) + "'");
  }
  void expect(Tok type) {
    if (cur().type != type) unexpected(cur());
    advance();
  }

  NodePtr node(NodeType type, std::vector<NodePtr> children = {}) {
    auto n = std::make_unique<Node>();
    n->type = type;
    for (const auto& c : children) n->depth = std::max(n->depth, c->depth + 1);
    // Needed besides the check on nesting_: the loop in expression() builds a || b || c without
    // recursing deeper, yet each operator adds a level to the tree.
    if (n->depth > kMaxNesting) ThrowSyntax(cur().pos, "expression nested too deeply");
    n->children = std::move(children);
    // Runs after the children are attached. The leads are plain pointers to nodes below this one;
    // they stay valid because moving a NodePtr does not move its node.
    if (type == NodeType::Projection) leadFields(n->child(1), n->leads);
    if (type == NodeType::FilterProjection) leadFields(n->child(2), n->leads);
    if (type == NodeType::Expref) leadFields(n->child(0), n->leads);
    return n;
  }
  NodePtr current() { return node(NodeType::Current); }
  NodePtr field(std::string name) {
    NodePtr n = node(NodeType::Field);
    n->name = std::move(name);
    return n;
  }
  // Built by push_back because an initializer list would have to copy the move-only NodePtrs.
  static std::vector<NodePtr> list(NodePtr a, NodePtr b) {
    std::vector<NodePtr> v;
    v.push_back(std::move(a));
    v.push_back(std::move(b));
    return v;
  }
  static std::vector<NodePtr> list(NodePtr a) {
    std::vector<NodePtr> v;
    v.push_back(std::move(a));
    return v;
  }
  // a then b. Chains stay flat, so a long dotted path or pipeline costs no depth;
  // appending to an existing chain keeps a long path linear to build.
  NodePtr chain(NodePtr a, NodePtr b) {
    if (a->type != NodeType::Chain) a = node(NodeType::Chain, list(std::move(a)));
    auto append = [&](NodePtr c) {
      // The depth follows the deepest step, not the number of steps. The new step bypasses node(),
      // so the limit is checked again below.
      a->depth = std::max(a->depth, c->depth + 1);
      a->children.push_back(std::move(c));
    };
    // Splices the steps of b in: a | b.c becomes one chain of a, b, c.
    if (b->type == NodeType::Chain) {
      for (auto& c : b->children) append(std::move(c));
    } else {
      append(std::move(b));
    }
    if (a->depth > kMaxNesting) ThrowSyntax(cur().pos, "expression nested too deeply");
    return a;
  }

  // Parses one operand and every operator binding tighter than rbp. For a || b && c, the right
  // side of || is parsed with rbp 2; && has 3, so it takes b and c first, giving a || (b && c).
  NodePtr expression(int rbp) {
    if (++nesting_ > kMaxNesting) ThrowSyntax(cur().pos, "expression nested too deeply");
    NodePtr left = nud(advance());
    while (rbp < bindingPower(cur().type)) {
      // Read before the call, since advance() overwrites prevType_ and the order in which
      // arguments are evaluated is unspecified.
      const Tok before = prevType_;
      left = led(advance(), before, std::move(left));
    }
    --nesting_;
    return left;
  }

  NodePtr nud(Token t) {
    switch (t.type) {
      case Tok::Literal: {
        NodePtr n = node(NodeType::Literal);
        n->literal = std::move(t.literal);
        return n;
      }
      case Tok::UnquotedId: return field(std::move(t.text));
      case Tok::QuotedId:
        // call() would refuse this too, but only as an unexpected token.
        if (cur().type == Tok::LParen) ThrowSyntax(cur().pos, "a function name cannot be quoted");
        return field(std::move(t.text));
      case Tok::Star: {
        NodePtr right = cur().type == Tok::RBracket ? current() : projectionRhs(bindingPower(Tok::Star));
        return node(NodeType::ValueProjection, list(current(), std::move(right)));
      }
      case Tok::Filter: return filter(current());
      case Tok::LBrace: return multiHash();
      // Parentheses leave no node but end a projection: (a[*])[0] indexes the projected list,
      // while a[*][0] indexes each element.
      case Tok::LParen: {
        NodePtr inner = expression(0);
        expect(Tok::RParen);
        return inner;
      }
      case Tok::Flatten: return flatten(current());
      case Tok::Not: return node(NodeType::Not, list(expression(bindingPower(Tok::Not))));
      case Tok::LBracket:
        if (cur().type == Tok::Number || cur().type == Tok::Colon) return indexOrSlice(current());
        // Both tokens must match: [*] projects, but [*, a] is a list whose first item is a
        // wildcard.
        if (cur().type == Tok::Star && peek().type == Tok::RBracket) {
          advance();
          advance();
          return node(NodeType::Projection, list(current(), projectionRhs(bindingPower(Tok::Star))));
        }
        return multiList();
      case Tok::Current: return current();
      case Tok::Expref: return node(NodeType::Expref, list(expression(0)));
      default: unexpected(t);
    }
  }

  // before: the type of the token ahead of t.
  NodePtr led(const Token& t, Tok before, NodePtr left) {
    switch (t.type) {
      case Tok::Dot:
        if (cur().type == Tok::Star) {
          advance();
          return node(NodeType::ValueProjection, list(std::move(left), projectionRhs(bindingPower(Tok::Dot))));
        }
        return chain(std::move(left), dotRhs(bindingPower(Tok::Dot)));
      // A pipe's power lies below kProjectionStop, so a[*] | [0] takes the first item of the
      // finished list.
      case Tok::Pipe: return chain(std::move(left), expression(bindingPower(Tok::Pipe)));
      case Tok::Or: return node(NodeType::Or, list(std::move(left), expression(bindingPower(Tok::Or))));
      case Tok::And: return node(NodeType::And, list(std::move(left), expression(bindingPower(Tok::And))));
      case Tok::LParen: return call(t, before, std::move(left));
      case Tok::Filter: return filter(std::move(left));
      case Tok::Flatten: return flatten(std::move(left));
      case Tok::Eq: return compare(CompareOp::Eq, std::move(left));
      case Tok::Ne: return compare(CompareOp::Ne, std::move(left));
      case Tok::Lt: return compare(CompareOp::Lt, std::move(left));
      case Tok::Le: return compare(CompareOp::Le, std::move(left));
      case Tok::Gt: return compare(CompareOp::Gt, std::move(left));
      case Tok::Ge: return compare(CompareOp::Ge, std::move(left));
      case Tok::LBracket:
        if (cur().type == Tok::Number || cur().type == Tok::Colon) return indexOrSlice(std::move(left));
        // Directly after a value only an index, a slice or [*] may follow; a list of expressions
        // needs a dot, as in a.[b, c].
        expect(Tok::Star);
        expect(Tok::RBracket);
        return node(NodeType::Projection, list(std::move(left), projectionRhs(bindingPower(Tok::Star))));
      default: unexpected(t);
    }
  }

  NodePtr compare(CompareOp op, NodePtr left) {
    NodePtr n = node(NodeType::Compare, list(std::move(left), expression(bindingPower(Tok::Eq))));
    n->op = op;
    return n;
  }

  NodePtr filter(NodePtr left) {
    NodePtr condition = expression(0);
    expect(Tok::RBracket);
    NodePtr right = cur().type == Tok::Flatten ? current() : projectionRhs(bindingPower(Tok::Filter));
    std::vector<NodePtr> parts = list(std::move(left), std::move(right));
    // The condition must be child 2, where node() looks for the fields it reads from each element.
    parts.push_back(std::move(condition));
    return node(NodeType::FilterProjection, std::move(parts));
  }

  NodePtr flatten(NodePtr left) {
    // Two nodes: the inner one flattens, the outer one applies what follows to each item, so a[].b
    // projects b over the flattened a.
    NodePtr flat = node(NodeType::Flatten, list(std::move(left)));
    return node(NodeType::Projection, list(std::move(flat), projectionRhs(bindingPower(Tok::Flatten))));
  }

  // After '[' when a number or ':' follows: an index, or a slice (which projects).
  NodePtr indexOrSlice(NodePtr left) {
    if (cur().type == Tok::Number && peek().type != Tok::Colon) {
      NodePtr idx = node(NodeType::Index);
      idx->index = advance().number;
      expect(Tok::RBracket);
      return chain(std::move(left), std::move(idx));
    }
    NodePtr slice = node(NodeType::Slice);
    // The colons select which part a number fills: [1:5] sets start and stop, [::2] only step.
    // Parts left out stay empty.
    std::optional<int64_t>* parts[3] = {&slice->start, &slice->stop, &slice->step};
    int part = 0;
    while (cur().type != Tok::RBracket) {
      if (cur().type == Tok::Colon) {
        // Refusing a third colon also keeps part within the array.
        if (++part == 3) unexpected(cur());
        advance();
      } else if (cur().type == Tok::Number) {
        // Catches two numbers with no colon between them, as in [1:2 3].
        if (parts[part]->has_value()) unexpected(cur());
        *parts[part] = advance().number;
      } else {
        unexpected(cur());
      }
    }
    advance();
    NodePtr base = chain(std::move(left), std::move(slice));
    return node(NodeType::Projection, list(std::move(base), projectionRhs(bindingPower(Tok::Star))));
  }

  NodePtr projectionRhs(int rbp) {
    const Tok t = cur().type;
    // Nothing more applies to the elements, so each is passed through as it is. The token stays
    // unconsumed for the caller.
    if (bindingPower(t) < kProjectionStop) return current();
    // The bracket is left in place for nud(), which applies it to the current element.
    if (t == Tok::LBracket || t == Tok::Filter) return expression(rbp);
    if (t == Tok::Dot) {
      advance();
      return dotRhs(rbp);
    }
    unexpected(cur());
  }

  NodePtr dotRhs(int rbp) {
    switch (cur().type) {
      case Tok::QuotedId:
      case Tok::UnquotedId:
      case Tok::Star: return expression(rbp);
      case Tok::LBracket: advance(); return multiList();
      case Tok::LBrace: advance(); return multiHash();
      default: unexpected(cur());
    }
  }

  // After '['.
  NodePtr multiList() {
    std::vector<NodePtr> items;
    while (true) {
      // At least one item is required, also after a comma, because expression() fails on a closing
      // bracket.
      items.push_back(expression(0));
      if (cur().type == Tok::RBracket) break;
      expect(Tok::Comma);
    }
    advance();
    return node(NodeType::MultiList, std::move(items));
  }

  // After '{'.
  NodePtr multiHash() {
    std::vector<NodePtr> values;
    std::vector<std::string> keys;
    while (true) {
      if (cur().type != Tok::UnquotedId && cur().type != Tok::QuotedId) unexpected(cur());
      keys.push_back(advance().text);
      expect(Tok::Colon);
      values.push_back(expression(0));
      if (cur().type == Tok::RBrace) break;
      expect(Tok::Comma);
    }
    advance();
    // Sort the pairs by key, keeping the last of a repeated key, so the evaluator
    // builds objects already in member order.
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Must be stable so that repeated keys stay in source order. {b: x, a: y, b: z} gives the
    // order 1, 0, 2; the first b is skipped because the next key equals it, leaving a: y, b: z.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<NodePtr> sortedValues;
    std::vector<std::string> sortedKeys;
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t i = order[k];
      // Looks only at a later key, which has not been moved from yet.
      if (k + 1 < order.size() && keys[order[k + 1]] == keys[i]) continue;
      sortedKeys.push_back(std::move(keys[i]));
      sortedValues.push_back(std::move(values[i]));
    }
    NodePtr n = node(NodeType::MultiHash, std::move(sortedValues));
    n->keys = std::move(sortedKeys);
    return n;
  }

  // After '(' that follows a bare name.
  NodePtr call(const Token& paren, Tok before, NodePtr left) {
    // The parenthesis binds tightest, so in a.b(c) left is just b. Checking the token before it
    // refuses (b)(c), where left is a plain field too.
    if (left->type != NodeType::Field || before != Tok::UnquotedId) unexpected(paren);
    std::vector<NodePtr> args;
    if (cur().type != Tok::RParen) {
      while (true) {
        args.push_back(expression(0));
        if (cur().type == Tok::RParen) break;
        expect(Tok::Comma);
      }
    }
    advance();
    // Names and argument counts are settled here, so these errors come from Compile() and not from
    // Search().
    const Function* f = FindFunction(left->name);
    if (!f) throw Error(ErrorKind::UnknownFunction, "unknown function: " + left->name + "()");
    CheckArity(*f, args.size());
    NodePtr n = node(NodeType::Call, std::move(args));
    // The tree keeps this pointer, so the function it names must outlive the compiled expression.
    n->function = f;
    n->name = left->name;
    return n;
  }

  // Borrowed: the expression text must outlive the parser.
  std::string_view src_;
  Lexer lexer_;
  Token cur_, next_;
  Tok prevType_ = Tok::Eof;
  // Open expression() calls. A throw skips the decrement, which is harmless because the parser is
  // then abandoned.
  int nesting_ = 0;
};

}  // namespace

Expression Expression::Compile(std::string_view expression) {
  Expression e;
  e.root_ = Parser(expression).parse();
  return e;
}

}  // namespace jmespath
