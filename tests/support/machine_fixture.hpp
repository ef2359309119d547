// A temporary home and a chosen machine identifier for tests of sealed secrets and documents.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "support/temp_home.hpp"

namespace qel::test {

// Points HOME at a fresh directory and makes the machine identifier `id` (or a failing lookup
// while `available` is false). Restores the system identifier source afterwards.
class MachineFixture {
public:
    explicit MachineFixture(std::string id = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    ~MachineFixture();
    MachineFixture(const MachineFixture&) = delete;
    MachineFixture& operator=(const MachineFixture&) = delete;

    const TempDir& home() const { return home_; }
    void set_available(bool available) { available_->store(available); }
    int lookups() const { return lookups_->load(); }

private:
    TempDir home_;
    std::string previous_home_;
    bool had_home_ = false;
    std::shared_ptr<std::atomic<bool>> available_ = std::make_shared<std::atomic<bool>>(true);
    std::shared_ptr<std::atomic<int>> lookups_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace qel::test
