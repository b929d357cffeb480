/*
 * Reads geometry columns from Arrow memory. describe_schema turns a schema's format and extension
 * metadata into a Layout. ArrowChunk::bind checks one array against that Layout and keeps pointers
 * into its buffers, and read then decodes one row into a GeometryBuilder. WKB rows go to read_wkb
 * with a byte range taken from offsets or a 16-byte view. Native rows walk up to three list
 * levels, each range checked by Level::range before it indexes the level below, and hand runs of
 * coordinates to the builder through positions. bind must succeed before read is called, because
 * read relies on the pointers bind stored.
 */
#include "arrow_column.hpp"

#include <cstring>
#include <string_view>

#include "wkb.hpp"

namespace quorlin::columns {

namespace {

// The value of `key` in an Arrow metadata block (int32 count, then
// length-prefixed keys and values), or empty.
std::string_view metadata_value(const char *metadata, std::string_view key)
{
    // A null metadata pointer means the field has no metadata, so no key is found.
    if (metadata == nullptr)
        return {};
    // Reads a native-endian int32 through memcpy, because the block gives no alignment, and moves
    // the cursor past it.
    auto next_int = [&metadata]() {
        std::int32_t value;
        std::memcpy(&value, metadata, 4);
        metadata += 4;
        return value;
    };
    // Example: a block with count 1, key length 20 "ARROW:extension:name" and value length 14
    // "geoarrow.point" yields "geoarrow.point" for that key.
    const std::int32_t pairs = next_int();
    for (std::int32_t i = 0; i < pairs; ++i) {
        const std::int32_t key_length = next_int();
        // A negative length cannot be a size, so the search stops with no value rather than moving
        // the cursor backwards.
        if (key_length < 0)
            return {};
        const std::string_view name(metadata,
                                    static_cast<std::size_t>(key_length));
        metadata += key_length;
        const std::int32_t value_length = next_int();
        if (value_length < 0)
            return {};
        const std::string_view value(metadata,
                                     static_cast<std::size_t>(value_length));
        metadata += value_length;
        // The first pair whose key matches wins; a later duplicate is never reached.
        if (name == key)
            return value;
    }
    return {};
}

bool is_double(const ArrowSchema *schema)
{
    // Arrow's format "g" is float64; a missing child counts as not double.
    return schema != nullptr && std::strcmp(schema->format, "g") == 0;
}

// GeoArrow's coordinates: a fixed-size list of doubles, or a struct of them.
std::string describe_coordinates(const ArrowSchema &schema, Layout &layout)
{
    const std::string_view format = schema.format;
    // A fixed-size list "+w:N" with one double child and N from 2 to 4 holds interleaved
    // positions: "+w:3" gives dimensions 3, with x, y and z one after another.
    if (format.substr(0, 3) == "+w:" && schema.n_children == 1 &&
        is_double(schema.children[0])) {
        const int size = std::atoi(schema.format + 3);
        if (size >= 2 && size <= 4) {
            layout.interleaved = true;
            layout.dimensions = size;
            return {};
        }
    }
    // A struct of two to four double children keeps each axis in its own array, and its child
    // count is the dimension count.
    if (format == "+s" && schema.n_children >= 2 && schema.n_children <= 4) {
        for (std::int64_t i = 0; i < schema.n_children; ++i)
            if (!is_double(schema.children[i]))
                return "its coordinates are not doubles";
        layout.interleaved = false;
        layout.dimensions = static_cast<int>(schema.n_children);
        return {};
    }
    return "its coordinates are neither a fixed-size list nor a struct of "
           "doubles";
}

// `array`'s buffers and children are what the layout expects.
bool shaped(const ArrowArray &array, std::int64_t buffers,
            std::int64_t children)
{
    // Fails on a negative length or offset, on a different buffer or child count, or on a null
    // buffer or child array where some are expected.
    return array.length >= 0 && array.offset >= 0 &&
           array.n_buffers == buffers && array.n_children == children &&
           (buffers == 0 || array.buffers != nullptr) &&
           (children == 0 || array.children != nullptr);
}

bool fits(std::int64_t offset, std::int64_t length, std::int64_t times,
          std::int64_t within)
{
    // The end index, scaled to elements of the inner array, is computed in 128 bits so large
    // offsets cannot overflow; offset 2, length 3 and times 2 give 10, which must not exceed
    // within.
    const __int128 end = (static_cast<__int128>(offset) + length) *
                         static_cast<__int128>(times);
    return end <= within;
}

}  // namespace

std::string describe_schema(const ArrowSchema &schema, Layout &layout)
{
    // Reset first so that no field from an earlier schema survives into this one.
    layout = Layout{};
    const std::string_view format = schema.format;
    // Arrow formats "z", "Z" and "vz" are binary, large binary and binary view; any such column is
    // read as WKB, whatever its extension name.
    if (format == "z" || format == "Z" || format == "vz") {
        layout.encoding = format == "z"   ? Encoding::wkb
                          : format == "Z" ? Encoding::large_wkb
                                          : Encoding::wkb_view;
        return {};
    }
    // Without an extension name a non-binary column cannot be native GeoArrow, because an empty
    // name matches no entry below.
    const std::string_view name =
        metadata_value(schema.metadata, "ARROW:extension:name");
    static constexpr struct {
        std::string_view name;
        Encoding encoding;
        // The number of list levels above the coordinates: a multipolygon is a list of polygons,
        // each a list of rings, each a list of positions.
        int lists;
    } NATIVE[] = {
        {"geoarrow.point", Encoding::point, 0},
        {"geoarrow.linestring", Encoding::linestring, 1},
        {"geoarrow.polygon", Encoding::polygon, 2},
        {"geoarrow.multipoint", Encoding::multipoint, 1},
        {"geoarrow.multilinestring", Encoding::multilinestring, 2},
        {"geoarrow.multipolygon", Encoding::multipolygon, 3},
    };
    for (const auto &native : NATIVE) {
        if (name != native.name)
            continue;
        layout.encoding = native.encoding;
        layout.lists = native.lists;
        const ArrowSchema *level = &schema;
        // Each level must be a list ("+l", int32 offsets) or a large list ("+L", int64 offsets)
        // with one child; the kind is recorded per level so bind can pick the offset width.
        for (int i = 0; i < native.lists; ++i) {
            const std::string_view list = level->format;
            if ((list != "+l" && list != "+L") || level->n_children != 1)
                return "a " + std::string(name) +
                       " column whose nesting is not lists";
            layout.large_lists[i] = list == "+L";
            level = level->children[0];
        }
        // The innermost level must be coordinates; any problem found there is prefixed with the
        // extension name.
        const std::string problem = describe_coordinates(*level, layout);
        return problem.empty()
                   ? problem
                   : "a " + std::string(name) + " column: " + problem;
    }
    // Example: format "+s" with no extension gives "an Arrow column of format '+s' holds no
    // geometries: ..."; when there is an extension, its name is quoted too.
    return "an Arrow column of format '" + std::string(format) +
           (name.empty() ? std::string()
                         : "' and extension '" + std::string(name)) +
           "' holds no geometries: WKB (binary) or a GeoArrow type is needed";
}

std::string ArrowChunk::bind(const Layout &layout, const ArrowArray &array)
{
    // The layout is copied, so the chunk does not depend on the caller's Layout object after bind
    // returns.
    layout_ = layout;
    const std::string malformed = "a malformed Arrow array: ";
    if (array.length < 0 || array.offset < 0 || array.n_buffers < 1 ||
        array.buffers == nullptr)
        return malformed + "bad length, offset or buffers";
    length_ = array.length;
    offset_ = array.offset;
    // Buffer 0 is the validity bitmap in every layout; a null pointer there means no row is null.
    validity_ = static_cast<const std::uint8_t *>(array.buffers[0]);
    switch (layout.encoding) {
    case Encoding::wkb:
    case Encoding::large_wkb:
        // Binary and large binary arrays have validity, offsets and data buffers; read_wkb_row
        // picks the offset width from the encoding.
        if (!shaped(array, 3, 0))
            return malformed + "a binary array has three buffers";
        offsets_ = array.buffers[1];
        data_ = static_cast<const std::uint8_t *>(array.buffers[2]);
        // An empty array may carry null offsets, but any row needs them.
        if (length_ > 0 && offsets_ == nullptr)
            return malformed + "no offsets";
        return {};
    case Encoding::wkb_view: {
        // A binary view array has validity, then views, then any number of data buffers, and last
        // a buffer of their int64 sizes, so there are n_buffers - 3 data buffers.
        if (array.n_buffers < 3 || array.n_children != 0)
            return malformed + "a binary view array has three buffers or more";
        views_ = static_cast<const std::uint8_t *>(array.buffers[1]);
        const std::int64_t count = array.n_buffers - 3;
        const auto *sizes = static_cast<const std::int64_t *>(
            array.buffers[array.n_buffers - 1]);
        if ((length_ > 0 && views_ == nullptr) ||
            (count > 0 && sizes == nullptr))
            return malformed + "no views";
        // Cleared first because a chunk may be bound again to a new array and must not keep the
        // old buffers.
        view_buffers_.clear();
        view_sizes_.clear();
        for (std::int64_t i = 0; i < count; ++i) {
            view_buffers_.push_back(
                static_cast<const std::uint8_t *>(array.buffers[2 + i]));
            view_sizes_.push_back(sizes[i]);
        }
        return {};
    }
    default:
        break;
    }
    // Native: the list levels, then the coordinates.
    const ArrowArray *level = &array;
    // Each list level has validity and offsets buffers and exactly one child; the level's own
    // offset is kept so that slot k reads offsets[offset + k].
    for (int i = 0; i < layout.lists; ++i) {
        if (!shaped(*level, 2, 1) || level->children[0] == nullptr)
            return malformed + "a list array has two buffers and one child";
        const ArrowArray &child = *level->children[0];
        // Reset so that a large-offset pointer from an earlier bind is not left beside a small
        // one.
        Level &l = levels_[i];
        l = Level{};
        if (layout.large_lists[i])
            l.large = static_cast<const std::int64_t *>(level->buffers[1]);
        else
            l.small = static_cast<const std::int32_t *>(level->buffers[1]);
        l.offset = level->offset;
        // child_length bounds every range this level hands down, as checked in Level::range.
        l.child_length = child.length;
        if (level->length > 0 && l.small == nullptr && l.large == nullptr)
            return malformed + "no offsets";
        level = &child;
    }
    const ArrowArray &points = *level;
    const std::int64_t n = layout.dimensions;
    coordinates_ = Coordinates{};
    // Interleaved: the fixed-size list has only a validity buffer, and its child holds n doubles
    // per position.
    if (layout.interleaved) {
        if (!shaped(points, 1, 1) || points.children[0] == nullptr)
            return malformed + "a fixed-size list has one buffer and a child";
        const ArrowArray &values = *points.children[0];
        // fits requires (points.offset + points.length) * n doubles in the child; with n = 2,
        // offset 1 and length 4, at least 10 values are needed.
        if (!shaped(values, 2, 0) || values.length < 0 ||
            !fits(points.offset, points.length, n, values.length))
            return malformed + "coordinates shorter than their list";
        const auto *base = static_cast<const double *>(values.buffers[1]);
        if (base == nullptr && points.length > 0)
            return malformed + "no coordinates";
        // Both offsets are folded into the base, so index i names the list's logical slot i, with
        // its longitude at base[i * n] and its latitude just after it.
        if (base != nullptr)
            base += values.offset + points.offset * n;
        // x and y are one double apart with stride n; with n = 3, position 2 reads base[6] and
        // base[7] and skips the third axis.
        coordinates_ = {base, base == nullptr ? nullptr : base + 1, n,
                        points.length};
    } else {
        // A struct has only validity plus one child per axis; only the first two axes, longitude
        // and latitude, are read.
        if (!shaped(points, 1, n))
            return malformed + "a struct of coordinates has one buffer";
        const double *axes[2] = {};
        for (int k = 0; k < 2; ++k) {
            const ArrowArray *axis = points.children[k];
            if (axis == nullptr || !shaped(*axis, 2, 0) ||
                !fits(points.offset, points.length, 1, axis->length))
                return malformed + "coordinates shorter than their struct";
            axes[k] = static_cast<const double *>(axis->buffers[1]);
            if (axes[k] == nullptr && points.length > 0)
                return malformed + "no coordinates";
            // The axis's offset and the struct's offset are folded in, so x[i] and y[i] name slot
            // i with stride 1.
            if (axes[k] != nullptr)
                axes[k] += axis->offset + points.offset;
        }
        coordinates_ = {axes[0], axes[1], 1, points.length};
    }
    return {};
}

bool ArrowChunk::Level::range(std::int64_t k, std::int64_t &begin,
                              std::int64_t &end) const noexcept
{
    // Only one offset width is set per level, by bind; range reads offsets k and k + 1 after
    // adding the level's offset.
    if (large != nullptr) {
        begin = large[offset + k];
        end = large[offset + k + 1];
    } else {
        begin = small[offset + k];
        end = small[offset + k + 1];
    }
    // Example: offsets [0, 3, 5] with child_length 5 give slot 1 the range 3..5, which is
    // accepted; an end of 6 or a decreasing pair is refused before it indexes anything.
    return 0 <= begin && begin <= end && end <= child_length;
}

bool ArrowChunk::bad_offsets(int level, std::int64_t slot,
                             ReadError &error) const
{
    // Always returns false, so callers can return its result directly as a failed read.
    error.message = "the Arrow column's offsets at level " +
                    std::to_string(level) + ", slot " + std::to_string(slot) +
                    " are out of order or past its values";
    return false;
}

bool ArrowChunk::read(std::int64_t row, GeometryBuilder &builder,
                      ReadError &error) const
{
    // Cleared first, so a null row or a failed read leaves no shapes from the previous row.
    builder.clear();
    const std::int64_t at = offset_ + row;
    // Arrow validity bits run least significant first, indexed with the array's offset added: at =
    // 10 tests bit 2 of byte 1.
    if (validity_ != nullptr && !(validity_[at >> 3] >> (at & 7) & 1))
        return true;  // null: no tiles
    switch (layout_.encoding) {
    case Encoding::wkb:
    case Encoding::large_wkb:
    case Encoding::wkb_view:
        // WKB rows take the offset-adjusted index because bind did not fold the offset into their
        // offsets or views; native rows take row because bind folded the offsets into each level
        // and into the coordinates.
        return read_wkb_row(at, builder, error);
    default:
        return read_native(row, builder, error);
    }
}

bool ArrowChunk::read_wkb_row(std::int64_t at, GeometryBuilder &builder,
                              ReadError &error) const
{
    std::int64_t begin, end;
    const std::uint8_t *bytes;
    if (layout_.encoding == Encoding::wkb_view) {
        // Each view is 16 bytes: an int32 length, then either up to 12 inline bytes, or a 4-byte
        // prefix followed by a buffer index and an offset.
        const std::uint8_t *view = views_ + at * 16;
        std::int32_t length, buffer, offset;
        std::memcpy(&length, view, 4);
        if (length < 0)
            return bad_offsets(0, at, error);
        // Example: a 9-byte WKB value sits in the view itself at byte 4, while a 21-byte one sits
        // in view_buffers_[buffer] at offset.
        if (length <= 12) {
            bytes = view + 4;
        } else {
            std::memcpy(&buffer, view + 8, 4);
            std::memcpy(&offset, view + 12, 4);
            // The buffer index and the value's end are checked against the sizes buffer, so a view
            // cannot reach past the data buffer it names.
            if (buffer < 0 ||
                static_cast<std::size_t>(buffer) >= view_buffers_.size() ||
                offset < 0 ||
                std::int64_t{offset} + length > view_sizes_[buffer] ||
                view_buffers_[buffer] == nullptr)
                return bad_offsets(0, at, error);
            bytes = view_buffers_[buffer] + offset;
        }
        return read_wkb(bytes, static_cast<std::size_t>(length), builder,
                        error);
    }
    if (layout_.encoding == Encoding::wkb) {
        const auto *offsets = static_cast<const std::int32_t *>(offsets_);
        begin = offsets[at];
        end = offsets[at + 1];
    } else {
        const auto *offsets = static_cast<const std::int64_t *>(offsets_);
        begin = offsets[at];
        end = offsets[at + 1];
    }
    // Offsets may not be negative or decrease, and null data is accepted only for an empty value.
    if (begin < 0 || end < begin || (data_ == nullptr && end > begin))
        return bad_offsets(0, at, error);
    // Gives an empty value a non-null pointer when the data buffer is null; the length read from
    // it is zero.
    static const std::uint8_t nothing = 0;
    bytes = data_ == nullptr ? &nothing : data_ + begin;
    return read_wkb(bytes, static_cast<std::size_t>(end - begin), builder,
                    error);
}

template <class Add>
bool ArrowChunk::positions(std::int64_t begin, std::int64_t end, Path &path,
                           ReadError &error, Add add) const
{
    // At maps the builder's 0-based index onto this chunk's coordinates, counting from begin.
    struct At {
        Coordinates c;
        std::int64_t begin;
        void operator()(std::size_t i, double &lon, double &lat) const
        {
            c(begin + static_cast<std::int64_t>(i), lon, lat);
        }
        const void *interleaved() const noexcept
        {
            // Raw pairs are offered only when x and y are adjacent doubles with stride 2, the
            // two-dimensional interleaved case; struct layouts and three- or four-dimensional
            // layouts give null and are read one position at a time.
            return c.stride == 2 && c.x != nullptr && c.y == c.x + 1
                       ? c.x + 2 * begin
                       : nullptr;
        }
    };
    // add is the caller's lambda for add_points, add_line or add_ring, so one walk serves all
    // three.
    return add(static_cast<std::size_t>(end - begin), At{coordinates_, begin},
               path, error);
}

bool ArrowChunk::read_native(std::int64_t row, GeometryBuilder &builder,
                             ReadError &error) const
{
    Path path;
    // Error messages name their place from "coordinates" down, such as "coordinates[1][4]".
    path.push("coordinates");
    auto points = [&builder](std::size_t n, auto at, Path &p, ReadError &e) {
        return builder.add_points(n, at, p, e);
    };
    auto line = [&builder](std::size_t n, auto at, Path &p, ReadError &e) {
        return builder.add_line(n, at, p, e);
    };
    auto ring = [&builder](std::size_t n, auto at, Path &p, ReadError &e) {
        return builder.add_ring(n, at, p, e);
    };
    // Each list level's range, checked before it indexes the next.
    std::int64_t b0, e0, b1, e1, b2, e2;
    switch (layout_.encoding) {
    case Encoding::point: {
        double lon, lat;
        // Point columns have no list levels, so the row is the coordinate slot itself.
        coordinates_(row, lon, lat);
        // NaN is the only value unequal to itself; when both axes are NaN the point is empty and
        // adds nothing.
        if (lon != lon && lat != lat)
            return true;  // an empty point
        return positions(row, row + 1, path, error, points);
    }
    case Encoding::multipoint:
    case Encoding::linestring:
        if (!levels_[0].range(row, b0, e0))
            return bad_offsets(0, row, error);
        // Multipoint and linestring share one list level; only the builder call differs.
        if (layout_.encoding == Encoding::multipoint)
            return positions(b0, e0, path, error, points);
        return positions(b0, e0, path, error, line);
    case Encoding::multilinestring:
    case Encoding::polygon: {
        if (!levels_[0].range(row, b0, e0))
            return bad_offsets(0, row, error);
        const bool polygon = layout_.encoding == Encoding::polygon;
        // A polygon's rings are grouped between begin_polygon and end_polygon, while a
        // multilinestring adds each line on its own.
        if (polygon)
            builder.begin_polygon();
        path.push(std::int64_t{0});
        for (std::int64_t k = b0; k < e0; ++k) {
            // The path names the ring or line by its place within this row, not by its index in
            // the child array.
            path.set(k - b0);
            if (!levels_[1].range(k, b1, e1))
                return bad_offsets(1, k, error);
            // The first ring or line that fails ends the read; the builder has already set error.
            if (!(polygon ? positions(b1, e1, path, error, ring)
                          : positions(b1, e1, path, error, line)))
                return false;
        }
        if (polygon)
            builder.end_polygon();
        return true;
    }
    case Encoding::multipolygon:
        // Three levels, polygons then rings then positions, each range checked before it indexes
        // the next.
        if (!levels_[0].range(row, b0, e0))
            return bad_offsets(0, row, error);
        path.push(std::int64_t{0});
        for (std::int64_t p = b0; p < e0; ++p) {
            path.set(p - b0);
            if (!levels_[1].range(p, b1, e1))
                return bad_offsets(1, p, error);
            builder.begin_polygon();
            // A second index level names the ring inside its polygon; it is popped afterwards so
            // the next polygon's index sits at the right depth.
            path.push(std::int64_t{0});
            for (std::int64_t k = b1; k < e1; ++k) {
                path.set(k - b1);
                if (!levels_[2].range(k, b2, e2))
                    return bad_offsets(2, k, error);
                if (!positions(b2, e2, path, error, ring))
                    return false;
            }
            path.pop();
            builder.end_polygon();
        }
        return true;
    default:
        // Binary encodings never reach this point, because read sends them to read_wkb_row.
        return true;
    }
}

}  // namespace quorlin::columns
