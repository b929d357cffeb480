/*
 * Reads one well-known-binary geometry into a GeometryBuilder, keeping a Path that names where
 * each part sits in GeoJSON terms, so that any failure is reported at that place. Reader walks the
 * bytes with one cursor, at_: geometry() reads a header and then body(), and body() reaches
 * points, lines and polygons through point_body, line_body and polygon_body, or recurses for
 * collections. Every count is checked against the bytes left before the cursor moves past it. The
 * builder receives Positions readers that point into the input and are not copies of it.
 */
#include "wkb.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <string>

namespace quorlin::columns {

namespace {

// Nesting deeper than this is refused: no real data comes near it, and
// the reader recurses once a level.
constexpr int MOST_NESTING = 32;

// Indexed by base type code 1 to 7; header() refuses any other code, so the empty entry at 0 is
// never named.
const char *const TYPE_NAMES[] = {
    "",           "Point",           "LineString",   "Polygon",
    "MultiPoint", "MultiLineString", "MultiPolygon", "GeometryCollection"};

class Reader {
  public:
    Reader(const std::uint8_t *data, std::size_t size,
           GeometryBuilder &builder, ReadError &error)
        : data_(data), size_(size), builder_(builder), error_(error)
    {
    }

    // A reader is used once: its cursor starts at 0 and is never rewound to the start.
    bool read()
    {
        if (!geometry(0))
            return false;
        // Bytes left after a complete geometry are refused, not ignored.
        if (at_ != size_)
            return fail(std::to_string(size_ - at_) +
                        " bytes follow the geometry in its WKB");
        return true;
    }

  private:
    struct Header {
        bool swap;
        std::uint32_t type;  // 1 to 7
        std::size_t dimensions;
    };

    bool fail(const std::string &what)
    {
        // The message is prefixed with the path, so the caller learns where in the geometry the
        // failure sits.
        error_.message = path_.text() + ": " + what;
        return false;
    }

    bool truncated(const char *what)
    {
        return fail(std::string("the WKB ends inside ") + what + " (at byte " +
                    std::to_string(at_) + " of " + std::to_string(size_) +
                    ")");
    }

    bool take_u32(bool swap, std::uint32_t &value)
    {
        // Does not set an error; callers report truncation in their own words.
        if (size_ - at_ < 4)
            return false;
        std::memcpy(&value, data_ + at_, 4);
        if (swap)
            value = byteswap32(value);
        at_ += 4;
        return true;
    }

    static std::uint32_t byteswap32(std::uint32_t v)
    {
        return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) |
               (v << 24);
    }
    static std::uint64_t byteswap64(std::uint64_t v)
    {
        // The low word, byte-swapped, becomes the high word and the reverse, which reverses all
        // eight bytes.
        return (static_cast<std::uint64_t>(
                    byteswap32(static_cast<std::uint32_t>(v)))
                << 32) |
               byteswap32(static_cast<std::uint32_t>(v >> 32));
    }

    bool header(Header &h)
    {
        // Five bytes cover the order byte and the type code, so the take_u32 below cannot run
        // short.
        if (size_ - at_ < 5)
            return truncated("a geometry's header");
        const std::uint8_t order = data_[at_];
        if (order > 1)
            return fail("a WKB geometry starts with its byte order, 0 or 1, "
                        "not " +
                        std::to_string(order));
        ++at_;
        // Order 1 is little-endian, so swapping is needed exactly when the data's order differs
        // from the machine's.
        h.swap = (order == 1) != (std::endian::native == std::endian::little);
        std::uint32_t code = 0;
        take_u32(h.swap, code);
        // Extended WKB: flags in the high bits, and a SRID that follows.
        const bool z = code & 0x80000000u, m = code & 0x40000000u,
                   srid = code & 0x20000000u;
        const std::uint32_t rest = code & 0x0fffffffu;
        // ISO codes carry the dimensions in the thousands, e.g. 3002 gives iso 3, base 2: a
        // LineString ZM with four ordinates, a stride of 32 bytes.
        const std::uint32_t iso = rest / 1000, base = rest % 1000;
        const bool extended = z || m || srid;
        // Extended flags cannot be combined with ISO thousands, and bit 28 is refused outright.
        if (base < 1 || base > 7 || iso > 3 || (extended && iso != 0) ||
            (code & 0x10000000u))
            return fail("unknown WKB geometry type " + std::to_string(code));
        h.type = base;
        // Only longitude and latitude are read; the count covers the Z and M ordinates so that the
        // stride steps past them.
        h.dimensions = 2 + (iso == 1 || iso == 2 ? 1 : 0) +
                       (iso == 3 ? 2 : 0) + (z ? 1 : 0) + (m ? 1 : 0);
        if (srid) {
            std::uint32_t ignored;
            if (!take_u32(h.swap, ignored))
                return truncated("a geometry's SRID");
        }
        return true;
    }

    // A count of items of at least `least` bytes each, checked against
    // what follows before the caller reserves anything for it.
    bool count(bool swap, std::size_t least, const char *what,
               std::uint32_t &n)
    {
        if (!take_u32(swap, n))
            return truncated((std::string("the count of ") + what).c_str());
        // The product is taken in 64 bits, so a count near 2^32 cannot wrap; e.g. 1,000,000
        // positions of 16 bytes need 16,000,000 bytes left, or the read fails before anything is
        // reserved.
        if (static_cast<std::uint64_t>(n) * least > size_ - at_)
            return fail(std::to_string(n) + " " + what + " need " +
                        std::to_string(static_cast<std::uint64_t>(n) * least) +
                        " bytes or more, but the WKB has " +
                        std::to_string(size_ - at_) + " left");
        return true;
    }

    // A function reading position i of the `n` that start at byte `start`.
    struct Positions {
        const std::uint8_t *start;
        std::size_t stride;
        bool swap;
        void operator()(std::size_t i, double &lon, double &lat) const
        {
            std::uint64_t bits[2];
            std::memcpy(bits, start + i * stride, 16);
            if (swap) {
                bits[0] = byteswap64(bits[0]);
                bits[1] = byteswap64(bits[1]);
            }
            lon = std::bit_cast<double>(bits[0]);
            lat = std::bit_cast<double>(bits[1]);
        }
        const void *interleaved() const noexcept
        {
            // Non-null only where the positions lie as native pairs of doubles with nothing
            // between them.
            return stride == 16 && !swap ? start : nullptr;
        }
    };

    bool positions(const Header &h, const char *what, std::uint32_t &n,
                   Positions &at)
    {
        const std::size_t stride = 8 * h.dimensions;
        if (!count(h.swap, stride, what, n))
            return false;
        at = {data_ + at_, stride, h.swap};
        // Cannot pass the end, as count() has checked n * stride against the bytes left.
        at_ += n * stride;
        return true;
    }

    // A point's position, or none for an empty one, named as GeoJSON
    // names it: a Point's coordinates[0], a MultiPoint's coordinates[p].
    bool point_body(const Header &h, std::size_t index)
    {
        const std::size_t stride = 8 * h.dimensions;
        if (size_ - at_ < stride)
            return truncated("a point");
        const Positions at{data_ + at_, stride, h.swap};
        at_ += stride;
        double lon, lat;
        at(0, lon, lat);
        // Both ordinates NaN marks an empty point, which adds nothing; a single NaN goes on to the
        // builder.
        if (std::isnan(lon) && std::isnan(lat))
            return true;  // POINT EMPTY
        path_.push("coordinates");
        const bool read = builder_.add_points(1, at, path_, error_, index);
        path_.pop();
        return read;
    }

    bool line_body(const Header &h)
    {
        std::uint32_t n;
        Positions at;
        if (!positions(h, "positions", n, at))
            return false;
        return builder_.add_line(n, at, path_, error_);
    }

    bool polygon_body(const Header &h)
    {
        std::uint32_t rings;
        // Each ring holds at least its own 4-byte count.
        if (!count(h.swap, 4, "rings", rings))
            return false;
        builder_.begin_polygon();
        // Rings are named coordinates[r]; the pushed index is then overwritten for each ring.
        path_.push(std::int64_t{0});
        for (std::uint32_t r = 0; r < rings; ++r) {
            path_.set(r);
            std::uint32_t n;
            Positions at;
            if (!positions(h, "positions", n, at) ||
                !builder_.add_ring(n, at, path_, error_))
                return false;
        }
        path_.pop();
        builder_.end_polygon();
        return true;
    }

    // The body of a geometry whose header is read; a Multi*'s parts must
    // be of its own kind.
    bool body(const Header &h, int depth)
    {
        if (h.type == 1)
            return point_body(h, 0);
        if (h.type <= 3) {
            path_.push("coordinates");
            const bool read = h.type == 2 ? line_body(h) : polygon_body(h);
            path_.pop();
            return read;
        }
        // Collections: each part a whole geometry with its own header.
        const bool multi = h.type != 7;
        std::uint32_t parts;
        // Nine bytes is the least a part can take: its order byte, its type code, and a count or
        // one ordinate.
        if (!count(h.swap, 9, multi ? "parts" : "geometries", parts))
            return false;
        if (!multi)
            path_.push("geometries");
        for (std::uint32_t p = 0; p < parts; ++p) {
            if (multi) {
                Header part;
                const std::size_t start = at_;
                if (!header(part))
                    return false;
                // A Multi* code minus 3 is its part's code, e.g. 6 (MultiPolygon) needs parts of 3
                // (Polygon).
                if (part.type != h.type - 3) {
                    at_ = start;
                    return fail(std::string("a ") + TYPE_NAMES[h.type] +
                                " holds a " + TYPE_NAMES[part.type] +
                                " (part " + std::to_string(p) + ")");
                }
                // Point parts are read here rather than through geometry(), so a Multi*'s parts
                // never recurse.
                if (part.type == 1) {
                    // A MultiPoint's parts are its positions.
                    if (!point_body(part, p))
                        return false;
                    continue;
                }
                path_.push("coordinates");
                path_.push(static_cast<std::int64_t>(p));
                const bool read =
                    part.type == 2 ? line_body(part) : polygon_body(part);
                path_.pop();
                path_.pop();
                if (!read)
                    return false;
            } else {
                path_.push(static_cast<std::int64_t>(p));
                // Only a GeometryCollection recurses; depth counts its nesting.
                const bool read = geometry(depth + 1);
                path_.pop();
                if (!read)
                    return false;
            }
        }
        if (!multi)
            path_.pop();
        return true;
    }

    bool geometry(int depth)
    {
        // Checked before the header is read, so one level too deep fails even when its bytes are
        // sound.
        if (depth > MOST_NESTING || path_.full())
            return fail("collections nested more than " +
                        std::to_string(MOST_NESTING) + " deep");
        Header h;
        if (!header(h))
            return false;
        return body(h, depth);
    }

    const std::uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
    GeometryBuilder &builder_;
    ReadError &error_;
    Path path_;
};

}  // namespace

bool read_wkb(const std::uint8_t *data, std::size_t size,
              GeometryBuilder &builder, ReadError &error)
{
    // Clearing first means a failed read leaves only what this geometry added before the failure.
    builder.clear();
    return Reader(data, size, builder, error).read();
}

}  // namespace quorlin::columns
