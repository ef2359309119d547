// While one of these lives, every configuration store fails at its last step (the rename over
// the document file), as a store does when the system runs out of resources.
#pragma once

#include <cerrno>

#include "config/store.hpp"

namespace qel::test {

class FailingStores : public config::FileLayer {
public:
    FailingStores() : previous_(config::set_file_layer(this)) {}
    ~FailingStores() override { config::set_file_layer(previous_); }
    FailingStores(const FailingStores&) = delete;
    FailingStores& operator=(const FailingStores&) = delete;

    int rename(const char*, const char*) override {
        errno = EMFILE;
        return -1;
    }

private:
    config::FileLayer* previous_;
};

}  // namespace qel::test
