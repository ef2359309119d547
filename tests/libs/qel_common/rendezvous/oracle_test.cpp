// Rendezvous messages against libprotobuf as an independent oracle: random messages of every
// member that each side encodes and the other decodes, wherever the codec's rules and the
// protobuf runtime agree; and, as a table of their own, the inputs where they differ.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "rendezvous/messages.hpp"
#include "rendezvous_oracle.pb.h"
#include "support/result_matchers.hpp"

namespace qel::rendezvous {
namespace {

namespace pb = google::protobuf;
using tarnwick::oracle::Envelope;
using ::qel::test::IsOkAnd;

// Messages checked per run; enough to reach every member and field kind many times.
constexpr int kRandomMessages = 3000;

class RandomFiller {
public:
    explicit RandomFiller(std::uint32_t seed) : rng_(seed) {}

    void fill(pb::Message& message, int depth = 0) {
        const pb::Descriptor* d = message.GetDescriptor();
        const pb::Reflection* r = message.GetReflection();
        for (int o = 0; o < d->oneof_decl_count(); ++o) {
            const pb::OneofDescriptor* oneof = d->oneof_decl(o);
            const int pick = below(oneof->field_count() + 1) - 1;  // -1: none set
            if (pick >= 0) set_one(message, r, oneof->field(pick), depth, /*force=*/true);
        }
        for (int i = 0; i < d->field_count(); ++i) {
            const pb::FieldDescriptor* f = d->field(i);
            if (f->containing_oneof() != nullptr) continue;
            if (f->is_repeated()) {
                const int n = below(4);
                for (int k = 0; k < n; ++k) add_one(message, r, f, depth);
            } else if (below(3) != 0) {
                set_one(message, r, f, depth, false);
            }
        }
    }

private:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string text() {
        static const char* pieces[] = {"a", "Z", "0", " ", ":", "é", "日本", "\xF0\x9F\x98\x80", "", "rs.example:21116"};
        std::string out;
        const int n = below(6);
        for (int i = 0; i < n; ++i) out += pieces[below(10)];
        return out;
    }
    std::string bytes() {
        std::string out(static_cast<std::size_t>(below(40)), '\0');
        for (char& c : out) c = static_cast<char>(below(256));
        return out;
    }
    std::int32_t int32() {
        switch (below(4)) {
            case 0: return 0;
            case 1: return static_cast<std::int32_t>(below(300)) - 150;
            case 2: return std::numeric_limits<std::int32_t>::min();
            default: return static_cast<std::int32_t>(rng_());
        }
    }
    std::int64_t int64() { return below(2) ? static_cast<std::int64_t>((std::uint64_t(rng_()) << 32) | rng_()) : -1; }

    void set_one(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth, bool force) {
        switch (f->type()) {
            case pb::FieldDescriptor::TYPE_STRING: r->SetString(&m, f, force ? text() : text()); break;
            case pb::FieldDescriptor::TYPE_BYTES: r->SetString(&m, f, bytes()); break;
            case pb::FieldDescriptor::TYPE_INT32: r->SetInt32(&m, f, int32()); break;
            case pb::FieldDescriptor::TYPE_INT64: r->SetInt64(&m, f, int64()); break;
            case pb::FieldDescriptor::TYPE_BOOL: r->SetBool(&m, f, below(2) == 1); break;
            case pb::FieldDescriptor::TYPE_MESSAGE:
                if (depth < 4) fill(*r->MutableMessage(&m, f), depth + 1);
                else r->MutableMessage(&m, f);
                break;
            default: FAIL() << "kind not in the schema: " << f->full_name();
        }
    }
    void add_one(pb::Message& m, const pb::Reflection* r, const pb::FieldDescriptor* f, int depth) {
        switch (f->type()) {
            case pb::FieldDescriptor::TYPE_STRING: r->AddString(&m, f, text()); break;
            case pb::FieldDescriptor::TYPE_BYTES: r->AddString(&m, f, bytes()); break;
            case pb::FieldDescriptor::TYPE_MESSAGE: fill(*r->AddMessage(&m, f), depth + 1); break;
            default: FAIL() << "repeated kind not in the schema: " << f->full_name();
        }
    }

    std::mt19937 rng_;
};

std::vector<std::uint8_t> to_vector(const std::string& s) { return {s.begin(), s.end()}; }
std::string to_string(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Whether the member holds a oneof of its own that is set: the runtime writes such a member in
// field-number order among the fields, the codec after them, so only the bytes differ.
bool has_inner_oneof_set(const Envelope& e) {
    return (e.has_m11() && e.m11().choice_case() != tarnwick::oracle::Member11::CHOICE_NOT_SET) ||
           (e.has_m19() && e.m19().choice_case() != tarnwick::oracle::Member19::CHOICE_NOT_SET);
}

TEST(RendezvousOracle, EachSideDecodesTheOthersEncodingOfRandomMessages) {
    RandomFiller filler(20261226);
    int members_seen[29] = {};
    for (int i = 0; i < kRandomMessages; ++i) {
        Envelope original;
        filler.fill(original);
        std::string theirs;
        ASSERT_TRUE(original.SerializeToString(&theirs));

        auto ours = RendezvousMessage::parse_from_bytes(to_vector(theirs));
        ASSERT_OK(ours) << original.DebugString();
        ++members_seen[ours->member.number()];
        EXPECT_EQ(ours->member.number(), static_cast<std::uint32_t>(original.member_case()));
        auto written = ours->write_to_bytes();
        ASSERT_OK(written);

        Envelope back;
        ASSERT_TRUE(back.ParseFromString(to_string(*written))) << original.DebugString();
        EXPECT_TRUE(pb::util::MessageDifferencer::Equals(original, back))
            << original.DebugString() << "\nbecame\n" << back.DebugString();
        if (!has_inner_oneof_set(original)) {
            EXPECT_EQ(to_string(*written), theirs) << original.DebugString();
        }
        // Our encoding read by our decoder gives the same value again.
        auto again = RendezvousMessage::parse_from_bytes(*written);
        ASSERT_THAT(again, IsOkAnd(*ours));
    }
    for (int n = 6; n <= 28; ++n) EXPECT_GT(members_seen[n], 0) << "member " << n;
}

std::string hex(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
    return out;
}

// Where the codec's rules and the protobuf runtime part ways: what each makes of one input.
TEST(RendezvousOracle, WhereTheRulesDifferFromTheRuntime) {
    struct Case {
        const char* name;
        const char* wire;
        bool runtime_parses;
        std::string runtime_sees;  // the runtime's reading, in its text form
        bool codec_parses;
        std::string codec_sees;    // the codec's reading of the same fields
    };
    const Case cases[] = {
        // Field 21 twice: the runtime merges the two, the codec takes the second whole.
        {"repeated singular message is replaced, not merged", "AA 01 03 08 E4 00  AA 01 04 12 02 08 05", true,
         "m21 { port: 100 config { serial: 5 } }", true, "port 0, serial 5"},
        // int32 field 1 of NatTestResponse written as the varint of 2^31.
        {"int32 beyond its range is refused, not truncated", "AA 01 06 08 80 80 80 80 08", true,
         "m21 { port: -2147483648 }", false, ""},
        // int32 written as the five-byte zero-extended form of -1.
        {"int32 zero-extended from 32 bits is refused", "AA 01 06 08 FF FF FF FF 0F", true, "m21 { port: -1 }", false,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Envelope runtime;
        const bool parsed = runtime.ParseFromString(hex(c.wire));
        EXPECT_EQ(parsed, c.runtime_parses);
        if (parsed) {
            std::string seen = runtime.ShortDebugString();
            EXPECT_EQ(seen, c.runtime_sees);
        }
        auto ours = RendezvousMessage::parse_from_bytes(to_vector(hex(c.wire)));
        EXPECT_EQ(ours.ok(), c.codec_parses);
        if (ours.ok()) {
            const auto* response = ours->member.get_if<NatTestResponse>();
            ASSERT_NE(response, nullptr);
            const std::string seen = "port " + std::to_string(response->port) + ", serial " +
                                     (response->config ? std::to_string(response->config->serial) : "none");
            EXPECT_EQ(seen, c.codec_sees);
        }
    }

    // Oneof placement: a field-11 member with its oneof member 6 = false and field 7 = "x".
    Envelope placed;
    placed.mutable_m11()->set_f6(false);
    placed.mutable_m11()->set_f7("x");
    std::string runtime_bytes;
    ASSERT_TRUE(placed.SerializeToString(&runtime_bytes));
    EXPECT_EQ(runtime_bytes, hex("5A 05 30 00 3A 01 78"));  // the runtime: in field-number order
    RendezvousMessage ours;
    Member11 member;
    member.choice.set<bool>(false);
    member.f7 = "x";
    ours.member.set(std::move(member));
    auto written = ours.write_to_bytes();
    ASSERT_OK(written);
    EXPECT_EQ(to_string(*written), hex("5A 05 3A 01 78 30 00"));  // the codec: the oneof after the fields
    Envelope read_back;
    ASSERT_TRUE(read_back.ParseFromString(to_string(*written)));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(read_back, placed));
}

}  // namespace
}  // namespace qel::rendezvous
