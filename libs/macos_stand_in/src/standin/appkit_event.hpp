// AppKit's event class as far as its class message doubleClickInterval goes.
#pragma once

#include <string>

namespace standin::appkit {

// The answer of looking up the event class and sending it doubleClickInterval.
struct DoubleClickAnswer {
    enum class Kind { NoClass, Seconds, Exception };
    Kind kind = Kind::NoClass;
    double seconds = 0;
    // The exception's description, for Kind::Exception.
    std::string exception;
};

// Linux has no such class: NoClass unless a test set an answer.
DoubleClickAnswer double_click_interval();

namespace testing {
void set_double_click_answer(DoubleClickAnswer answer);
}  // namespace testing

}  // namespace standin::appkit
