#pragma once

namespace ov {

// One visitor from several lambdas, for std::visit over the system's variants:
//   std::visit(Overloaded{[](const Direct& d) { ... }, [](const Relay& r) { ... }}, path);
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

} // namespace ov
