// AppKit event-class stand-in: a settable answer to the double-click interval query.
#include "standin/appkit_event.hpp"

#include <mutex>

namespace standin::appkit {
namespace {
std::mutex answer_mutex;
DoubleClickAnswer& answer_slot() {
    static DoubleClickAnswer answer;
    return answer;
}
}  // namespace

DoubleClickAnswer double_click_interval() {
    std::lock_guard lock(answer_mutex);
    return answer_slot();
}

namespace testing {
void set_double_click_answer(DoubleClickAnswer answer) {
    std::lock_guard lock(answer_mutex);
    answer_slot() = std::move(answer);
}
}  // namespace testing

}  // namespace standin::appkit
