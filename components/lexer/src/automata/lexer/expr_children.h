// The children of an expression node, for the structural walks over `Expr`
// (sizes, group-op and sharing queries, the repeated-subexpression scan).
#pragma once

#include "quenlor/lexer/expr.h"

namespace quenlor::lexer {

// Whether a walk steps into a `Shared` node's target or leaves it to the
// caller (which then reaches it explicitly, once per target).
enum class SharedChildren : bool { Skip, Visit };

// Calls `visit` on the children of `expr` in order: the two operands of a
// group op, the items of a sequence or choice, a repeat's body and, with
// `SharedChildren::Visit`, a shared node's target; nothing for leaves.
template <typename F>
void for_each_expr_child(const Expr& expr, SharedChildren shared, F&& visit) {
  if (const auto* inter = expr.as<Expr::Intersect>()) {
    visit(*inter->expr);
    visit(*inter->intersect);
  } else if (const auto* excl = expr.as<Expr::Exclude>()) {
    visit(*excl->expr);
    visit(*excl->exclude);
  } else if (const auto* seq = expr.as<Expr::Seq>()) {
    for (const Expr& item : seq->items) visit(item);
  } else if (const auto* choice = expr.as<Expr::Choice>()) {
    for (const Expr& item : choice->items) visit(item);
  } else if (const auto* repeat = expr.as<Expr::Repeat>()) {
    visit(*repeat->expr);
  } else if (const auto* target = expr.as<Expr::Shared>(); target && shared == SharedChildren::Visit) {
    visit(*target->expr);
  }
}

}  // namespace quenlor::lexer
