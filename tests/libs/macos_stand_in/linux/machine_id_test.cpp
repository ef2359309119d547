// The Linux machine identifier: a machine id in the platform UUID's form.
#include "standin/ioreg.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MachineId, BecomesAnUpperCaseUuid) {
    auto uuid = standin::ioreg::machine_id_as_uuid("0123456789abcdef0123456789abcdef\n");
    ASSERT_TRUE(uuid.ok);
    EXPECT_EQ(uuid.value, "01234567-89AB-CDEF-0123-456789ABCDEF");
    EXPECT_FALSE(standin::ioreg::machine_id_as_uuid("0123").ok);
    EXPECT_FALSE(standin::ioreg::machine_id_as_uuid("g123456789abcdef0123456789abcdef").ok);
}

}  // namespace
