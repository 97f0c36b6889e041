// Builds one visitor out of several lambdas for std::visit. Visitors list
// every alternative and have no catch-all, so a new message kind that nobody
// handles fails to compile.
#pragma once

namespace gate {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace gate
