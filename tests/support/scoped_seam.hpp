// Scoped guards for the test seams: a replacement installed through a seam's setter for one
// scope, and the seam's default put back when the scope ends, also when a check fails early.
#pragma once

#include <utility>

namespace qel::test {

// For a setter of one value whose default (the real behaviour) is the value-initialised one:
// an empty function, nullptr or std::nullopt. Neither copied nor moved: one guard, one scope.
template <class Value>
class ScopedSeam {
public:
    using Setter = void (*)(Value);

    // Installs `replacement` now; at the end of the scope the setter receives `restore`.
    template <class Replacement>
    ScopedSeam(Setter set, Replacement&& replacement, Value restore = Value{})
        : set_(set), restore_(std::move(restore)) {
        set_(Value(std::forward<Replacement>(replacement)));
    }
    // For a test that sets the seam itself, maybe several times: only the default comes back.
    explicit ScopedSeam(Setter set) : set_(set) {}
    ~ScopedSeam() { set_(std::move(restore_)); }

    ScopedSeam(const ScopedSeam&) = delete;
    ScopedSeam& operator=(const ScopedSeam&) = delete;

private:
    Setter set_;
    Value restore_;
};

template <class Value, class Replacement>
ScopedSeam(void (*)(Value), Replacement&&) -> ScopedSeam<Value>;
template <class Value>
ScopedSeam(void (*)(Value)) -> ScopedSeam<Value>;

}  // namespace qel::test
