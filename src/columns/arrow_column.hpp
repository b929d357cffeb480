// A column of geometries in Arrow memory: WKB in binary, large binary or
// binary view arrays (geoarrow.wkb or plain), and GeoArrow's native
// encodings (point to multipolygon, coordinates interleaved or separated).
//
// Buffers come from another library; what the interface does not promise
// is checked: structure when a chunk is bound, offsets row by row before
// they index anything. (Buffer lengths are not part of the interface: the
// data a valid offset points at is taken to be there.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "arrow_abi.hpp"
#include "geometry_builder.hpp"

namespace quorlin::columns {

enum class Encoding : std::uint8_t {
    wkb,
    large_wkb,
    wkb_view,
    point,
    linestring,
    polygon,
    multipoint,
    multilinestring,
    multipolygon,
};

struct Layout {
    Encoding encoding = Encoding::wkb;
    bool interleaved = true;  // coordinates: fixed-size lists, or a struct
    int dimensions = 2;
    int lists = 0;             // list levels above the coordinates
    bool large_lists[3] = {};  // int64 offsets, per level from the top
};

// What the schema holds, or an error message (the column is not geometry).
std::string describe_schema(const ArrowSchema &schema, Layout &layout);

// One chunk, bound to a layout.
class ArrowChunk {
  public:
    // Checks the array's structure; an error message, or empty.
    std::string bind(const Layout &layout, const ArrowArray &array);
    std::int64_t length() const noexcept { return length_; }
    // False with `error` set; a null row reads as no shapes.
    bool read(std::int64_t row, GeometryBuilder &builder,
              ReadError &error) const;

  private:
    struct Level {  // a list level: slot k's range in the level below
        const std::int32_t *small = nullptr;
        const std::int64_t *large = nullptr;
        std::int64_t offset = 0, child_length = 0;
        bool range(std::int64_t k, std::int64_t &begin,
                   std::int64_t &end) const noexcept;
    };
    struct Coordinates {
        const double *x = nullptr, *y = nullptr;
        std::int64_t stride = 1, length = 0;
        void operator()(std::int64_t i, double &lon, double &lat) const
        {
            lon = x[i * stride];
            lat = y[i * stride];
        }
    };
    bool read_wkb_row(std::int64_t row, GeometryBuilder &builder,
                      ReadError &error) const;
    bool read_native(std::int64_t row, GeometryBuilder &builder,
                     ReadError &error) const;
    bool bad_offsets(int level, std::int64_t slot, ReadError &error) const;
    template <class Add>
    bool positions(std::int64_t begin, std::int64_t end, Path &path,
                   ReadError &error, Add add) const;

    Layout layout_;
    std::int64_t length_ = 0, offset_ = 0;
    const std::uint8_t *validity_ = nullptr;
    // WKB
    const void *offsets_ = nullptr;
    const std::uint8_t *data_ = nullptr;
    const std::uint8_t *views_ = nullptr;
    std::vector<const std::uint8_t *> view_buffers_;
    std::vector<std::int64_t> view_sizes_;
    // native
    Level levels_[3];
    Coordinates coordinates_;
};

}  // namespace quorlin::columns
