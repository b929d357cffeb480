// Coverage-guided fuzzing of the readers of untrusted bytes (libFuzzer):
// the input's first byte chooses the reader, the rest is its input. WKB is
// read as it comes; for Arrow, the rest is laid out as a binary column's
// offsets and data, or a GeoArrow polygon column's offsets and coordinates,
// so that any offsets the bytes hold are tried. Built and run by
// `tools/harden fuzz-readers`, under AddressSanitizer and UBSan.
#include <cstdint>
#include <cstring>
#include <vector>

#include "columns/arrow_column.hpp"
#include "columns/wkb.hpp"

using namespace quorlin::columns;

namespace {

// A message names where the reader was, and is never empty.
void check(bool read, const ReadError &error)
{
    if (!read && error.message.empty())
        __builtin_trap();
}

void arrow_binary(const std::uint8_t *data, std::size_t size)
{
    // rows + 1 int32 offsets, then the data they index.
    if (size < 1)
        return;
    const std::size_t rows = data[0] % 8;
    const std::size_t header = 1 + 4 * (rows + 1);
    if (size < header)
        return;
    std::vector<std::int32_t> offsets(rows + 1);
    std::memcpy(offsets.data(), data + 1, 4 * (rows + 1));
    const std::int32_t length = static_cast<std::int32_t>(size - header);
    for (std::int32_t &offset : offsets)  // within the data, as a producer's
        offset = offset < 0 ? 0 : offset % (length + 1);
    std::vector<std::uint8_t> bytes(data + header, data + size);
    const void *buffers[3] = {nullptr, offsets.data(), bytes.data()};
    ArrowArray array{static_cast<std::int64_t>(rows),
                     0,
                     0,
                     3,
                     0,
                     buffers,
                     nullptr,
                     nullptr,
                     nullptr,
                     nullptr};
    ArrowSchema schema{"z",     "",      nullptr, 0,      0,
                       nullptr, nullptr, nullptr, nullptr};
    Layout layout;
    if (!describe_schema(schema, layout).empty())
        __builtin_trap();
    ArrowChunk chunk;
    if (!chunk.bind(layout, array).empty())
        return;
    GeometryBuilder builder;
    for (std::int64_t row = 0; row < chunk.length(); ++row) {
        ReadError error;
        check(chunk.read(row, builder, error), error);
    }
}

void arrow_polygons(const std::uint8_t *data, std::size_t size)
{
    // A polygon column: two levels of int32 offsets (any values the bytes
    // hold), then interleaved coordinates.
    if (size < 3)
        return;
    const std::size_t rows = data[0] % 4, rings = data[1] % 8;
    const std::size_t header = 2 + 4 * (rows + 1) + 4 * (rings + 1);
    if (size < header)
        return;
    std::vector<std::int32_t> outer(rows + 1), inner(rings + 1);
    std::memcpy(outer.data(), data + 2, 4 * (rows + 1));
    std::memcpy(inner.data(), data + 2 + 4 * (rows + 1), 4 * (rings + 1));
    const std::size_t points = (size - header) / 16;
    std::vector<double> coordinates(2 * points + 2);
    std::memcpy(coordinates.data(), data + header, 16 * points);
    const void *value_buffers[2] = {nullptr, coordinates.data()};
    ArrowArray values{static_cast<std::int64_t>(2 * points),
                      0,
                      0,
                      2,
                      0,
                      value_buffers,
                      nullptr,
                      nullptr,
                      nullptr,
                      nullptr};
    ArrowArray *value_children[1] = {&values};
    const void *point_buffers[1] = {nullptr};
    ArrowArray point_array{static_cast<std::int64_t>(points),
                           0,
                           0,
                           1,
                           1,
                           point_buffers,
                           value_children,
                           nullptr,
                           nullptr,
                           nullptr};
    ArrowArray *point_children[1] = {&point_array};
    const void *ring_buffers[2] = {nullptr, inner.data()};
    ArrowArray ring_array{static_cast<std::int64_t>(rings),
                          0,
                          0,
                          2,
                          1,
                          ring_buffers,
                          point_children,
                          nullptr,
                          nullptr,
                          nullptr};
    ArrowArray *ring_children[1] = {&ring_array};
    const void *polygon_buffers[2] = {nullptr, outer.data()};
    ArrowArray polygons{static_cast<std::int64_t>(rows),
                        0,
                        0,
                        2,
                        1,
                        polygon_buffers,
                        ring_children,
                        nullptr,
                        nullptr,
                        nullptr};
    Layout layout;
    layout.encoding = Encoding::polygon;
    layout.lists = 2;
    ArrowChunk chunk;
    if (!chunk.bind(layout, polygons).empty())
        return;
    GeometryBuilder builder;
    for (std::int64_t row = 0; row < chunk.length(); ++row) {
        ReadError error;
        check(chunk.read(row, builder, error), error);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size)
{
    if (size < 1)
        return 0;
    GeometryBuilder builder;
    ReadError error;
    switch (data[0] % 3) {
    case 0:
        check(read_wkb(data + 1, size - 1, builder, error), error);
        if (error.message.empty())
            builder.shapes();
        break;
    case 1:
        arrow_binary(data + 1, size - 1);
        break;
    default:
        arrow_polygons(data + 1, size - 1);
        break;
    }
    return 0;
}
