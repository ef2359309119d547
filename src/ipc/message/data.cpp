// Writer and readers of the IPC message Data, over the JSON codec engine's tagged enumeration.
#include "ipc/message/data.hpp"

#include <fmt/format.h>

namespace tarnwick::ipc {

namespace {

using DataCodec = qel::json::AdjacentCodec<Data>;
// A view of the variant names in index order, so the position of a matched name is the variant's
// index.
constexpr qel::json::detail::Names kNames{kDataVariantNames.data(), kDataVariantNames.size()};

qel::Error bad_index(std::size_t index) {
    return qel::Error(fmt::format("no Data variant has the index {}", index));
}

}  // namespace

std::string write_data_json(const Data& message) {
    qel::json::Writer w;
    DataCodec::write(w, message);
    return w.take();
}

qel::Result<Data> read_data_json(std::string_view text) { return qel::json::from_json<Data>(text); }

// The index returned is the one read_data_content and decode_data_payload_content take.
qel::Result<std::size_t> match_data_variant(qel::json::Reader& r) {
    return qel::json::detail::read_array_tag(r, kNames);
}

qel::Result<Data> read_data_content(std::size_t index, qel::json::Reader& r) {
    // The reader table is indexed unchecked, so the bound comes first: 58 is the last valid index,
    // 59 gives the error.
    if (index >= kDataVariantCount) return bad_index(index);
    Data out;
    // On failure the partly filled `out` is discarded and only the error leaves.
    if (auto res = DataCodec::readers[index](r, out); !res) return res.error();
    return out;
}

qel::Result<Data> decode_data_payload_content(std::size_t index, qel::json::CapturedValue content) {
    if (index >= kDataVariantCount) return bad_index(index);
    Data out;
    // The captured value is moved into the decoder, so it cannot be used again afterwards.
    if (auto res = DataCodec::decoders[index](std::move(content), out); !res) return res.error();
    return out;
}

}  // namespace tarnwick::ipc
