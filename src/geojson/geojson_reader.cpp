/*
 * Reads a Python GeoJSON value (a mapping, or an object whose __geo_interface__ gives one) into a
 * GeometryBuilder, raising a Python exception that names where the input went wrong. Reader walks
 * the input with its own stack, pending_, of owned (item, path node) pairs: Features and
 * collections push their children, and geometries parse their coordinates into the reused buffer
 * xy_ and hand them to the builder. Each path node links to its parent in nodes_, so an error's
 * location is rebuilt only when a message is written. Positions are checked in one quick pass, and
 * only on failure does a slower pass find the position at fault and say why.
 */
#include "geojson_reader.hpp"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "../binding/float_text.hpp"

namespace quorlin::geojson {

namespace {

using columns::GeometryBuilder;

// A new reference, released on leaving.
struct Owned {
    // The reference this wrapper owns; null is allowed and releases nothing, since Py_XDECREF
    // skips null.
    PyObject *object = nullptr;
    Owned() = default;
    explicit Owned(PyObject *o) : object(o) {}
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    ~Owned() { Py_XDECREF(object); }
    PyObject *get() const { return object; }
    explicit operator bool() const { return object != nullptr; }
};

// type(value).__name__: a static type's tp_name carries its module.
std::string type_name(PyObject *value)
{
    // A heap type's tp_name is the bare name, while a static type's reads like "module.name";
    // taking the text after the last dot gives the bare name in both cases.
    const char *name = Py_TYPE(value)->tp_name;
    const char *dot = std::strrchr(name, '.');
    return dot != nullptr ? dot + 1 : name;
}

std::string quoted_type(PyObject *value)
{
    std::string text = "'";
    text += type_name(value);
    text += '\'';
    return text;
}

// repr(value); "?" where even that fails (the failure is dropped: a
// message is on its way).
std::string repr(PyObject *value)
{
    // Both a failing repr() and a str that cannot be encoded as UTF-8 end in the "?" below, with
    // their error cleared so that it does not displace the message being built.
    Owned text(PyObject_Repr(value));
    const char *utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

bool text_or_bytes(PyObject *value)
{
    return PyUnicode_Check(value) || PyBytes_Check(value);
}

// The exceptions the position reader takes as "not a position".
bool not_a_position_error()
{
    // These are the errors that pair() clears through caught(), treating the value as a malformed
    // position rather than failing the whole read; any other exception propagates.
    return PyErr_ExceptionMatches(PyExc_TypeError) ||
           PyErr_ExceptionMatches(PyExc_IndexError) ||
           PyErr_ExceptionMatches(PyExc_KeyError) ||
           PyErr_ExceptionMatches(PyExc_ValueError) ||
           PyErr_ExceptionMatches(PyExc_OverflowError);
}

class Reader {
  public:
    explicit Reader(GeometryBuilder &builder) : builder_(builder) {}

    ~Reader()
    {
        // Releases the references still on the stack when read() returns early on an error; the
        // items already popped were released by the loop.
        for (auto &[item, node] : pending_)
            Py_DECREF(item);
    }

    bool read(PyObject *geometry)
    {
        Owned abc(PyImport_ImportModule("collections.abc"));
        if (!abc)
            return false;
        // Each made only while no exception is pending.
        if (!(mapping_abc_.object =
                  PyObject_GetAttrString(abc.get(), "Mapping")) ||
            !(sequence_abc_.object =
                  PyObject_GetAttrString(abc.get(), "Sequence")) ||
            !(coordinates_key_.object = PyUnicode_FromString("coordinates")) ||
            !(geometry_key_.object = PyUnicode_FromString("geometry")) ||
            !(type_key_.object = PyUnicode_FromString("type")))
            return false;
        // The loop releases every item it pops, so the caller's borrowed geometry gets a reference
        // of its own; node -1 is the root, which where() calls "the geometry".
        Py_INCREF(geometry);
        pending_.emplace_back(geometry, -1);
        while (!pending_.empty()) {
            // Popped before one() runs, so an item is released exactly once even when one() fails,
            // and the children it pushes are read next, depth first.
            auto [item, node] = pending_.back();
            pending_.pop_back();
            const bool read = one(item, node);
            Py_DECREF(item);
            if (!read)
                return false;
        }
        return true;
    }

  private:
    // ---- where: linked steps, as the text a reader writes ---------------

    struct Node {
        int parent;
        const char *name;  // or null for an index
        Py_ssize_t index;
    };

    int step(int parent, const char *name)
    {
        // Nodes are only ever appended during a read, so an index handed out stays valid until the
        // Reader is gone.
        nodes_.push_back({parent, name, 0});
        return static_cast<int>(nodes_.size()) - 1;
    }
    int step(int parent, Py_ssize_t index)
    {
        nodes_.push_back({parent, nullptr, index});
        return static_cast<int>(nodes_.size()) - 1;
    }

    std::string where(int node) const
    {
        // Walks from the node up to the root (-1), then writes the chain back to front; for
        // example root, "features", 2, "geometry", "coordinates", 0 gives
        // "features[2].geometry.coordinates[0]". A dot is put only between names, and an index is
        // written in brackets.
        std::vector<const Node *> chain;
        for (; node >= 0; node = nodes_[static_cast<std::size_t>(node)].parent)
            chain.push_back(&nodes_[static_cast<std::size_t>(node)]);
        std::string text;
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if ((*it)->name == nullptr) {
                text += '[';
                text += std::to_string((*it)->index);
                text += ']';
            } else {
                if (!text.empty())
                    text += '.';
                text += (*it)->name;
            }
        }
        return text.empty() ? "the geometry" : text;
    }

    bool fail(PyObject *type, int node, const std::string &what)
    {
        // Returns false so that callers can report and bail out in a single `return fail(...)`.
        PyErr_SetString(type, (where(node) + ": " + what).c_str());
        return false;
    }

    // ---- Python's abstract types -------------------------------------------

    // 1, 0, or -1 with an exception.
    int is_mapping(PyObject *value) const
    {
        // An exact check for dict and its subclasses skips the slower isinstance against
        // collections.abc.Mapping.
        if (PyDict_Check(value))
            return 1;
        return PyObject_IsInstance(value, mapping_abc_.get());
    }
    int is_sequence(PyObject *value) const
    {
        if (PyList_Check(value) || PyTuple_Check(value))
            return 1;
        return PyObject_IsInstance(value, sequence_abc_.get());
    }

    // mapping.get(key): a new reference, None where absent; null on error.
    static PyObject *get(PyObject *mapping, PyObject *key)
    {
        // Only an exact dict takes the direct lookup, which gives a borrowed reference and so
        // needs the increment; a dict subclass or any other mapping goes through its own get()
        // method.
        if (PyDict_CheckExact(mapping)) {
            PyObject *value = PyDict_GetItemWithError(mapping, key);
            if (value == nullptr && PyErr_Occurred())
                return nullptr;
            value = value != nullptr ? value : Py_None;
            Py_INCREF(value);
            return value;
        }
        return PyObject_CallMethod(mapping, "get", "O", key);
    }
    // key in mapping: 1, 0, or -1 with an exception.
    static int contains(PyObject *mapping, PyObject *key)
    {
        // PySequence_Contains performs Python's `in`, so for a mapping it tests the keys.
        return PySequence_Contains(mapping, key);
    }

    // The items of a sequence, as a list or tuple (a new reference).
    static PyObject *items_of(PyObject *sequence)
    {
        // Gives a list or tuple that PySequence_Fast_GET_ITEM can index directly; the message
        // becomes the TypeError for a value that cannot be iterated.
        return PySequence_Fast(sequence, "not a sequence");
    }

    // ---- objects
    // ---------------------------------------------------------------

    bool one(PyObject *item, int node)
    {
        int mapping = is_mapping(item);
        if (mapping < 0)
            return false;
        Owned interface;
        if (mapping == 0) {
            // Owned by `interface` until one() returns, which keeps the item it replaces below
            // alive while it is read.
            interface.object =
                PyObject_GetAttrString(item, "__geo_interface__");
            if (!interface) {
                // An absent attribute means "not a geometry", but any other error raised while
                // fetching the attribute is passed on unchanged.
                if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                    return false;
                PyErr_Clear();
            }
            if (!interface || interface.get() == Py_None)
                return fail(PyExc_TypeError, node,
                            "a geometry is a GeoJSON mapping or has "
                            "__geo_interface__, not " +
                                quoted_type(item));
            item = interface.get();
            if ((mapping = is_mapping(item)) < 0)
                return false;
            if (mapping == 0)
                return fail(PyExc_TypeError, node,
                            "__geo_interface__ gave " + quoted_type(item) +
                                ", not a mapping");
        }
        Owned kind(get(item, type_key_.get()));
        if (!kind)
            return false;
        if (kind.get() == Py_None)
            return fail(PyExc_ValueError, node,
                        "a GeoJSON object needs a 'type'");
        // A type that is not a str becomes "" and ends in the unknown type message below; a null
        // here means the str could not be encoded as UTF-8.
        const char *name =
            PyUnicode_Check(kind.get()) ? PyUnicode_AsUTF8(kind.get()) : "";
        if (name == nullptr)
            return false;
        if (std::strcmp(name, "Feature") == 0)
            return feature(item, node);
        if (std::strcmp(name, "FeatureCollection") == 0 ||
            std::strcmp(name, "GeometryCollection") == 0)
            return collection(item, node, name);
        // The index into this table is the type number that the switch below and the Multi* loop
        // dispatch on: 3 is MultiLineString and 5 is MultiPolygon.
        static const char *const GEOMETRIES[] = {
            "Point",           "MultiPoint", "LineString",
            "MultiLineString", "Polygon",    "MultiPolygon"};
        int type = -1;
        for (int i = 0; i < 6; ++i)
            if (std::strcmp(name, GEOMETRIES[i]) == 0)
                type = i;
        if (type < 0)
            return fail(PyExc_ValueError, node,
                        "unknown GeoJSON type " + repr(kind.get()));
        // 'coordinates' must be present as a key; a value of None fails the sequence check below
        // instead.
        const int has = contains(item, coordinates_key_.get());
        if (has < 0)
            return false;
        if (has == 0)
            return fail(PyExc_ValueError, node,
                        std::string("a ") + name + " needs 'coordinates'");
        Owned coordinates(PyObject_GetItem(item, coordinates_key_.get()));
        if (!coordinates)
            return false;
        const int here = step(node, "coordinates");
        const int sequence = is_sequence(coordinates.get());
        if (sequence < 0)
            return false;
        if (text_or_bytes(coordinates.get()) || sequence == 0)
            return fail(PyExc_TypeError, here,
                        "coordinates are a list, not " +
                            quoted_type(coordinates.get()));
        const Py_ssize_t size = PyObject_Size(coordinates.get());
        if (size < 0)
            return false;
        if (size == 0)
            return true;  // an empty geometry covers nothing
        switch (type) {
        case 0: {
            // A Point's coordinates are a single position, so they are wrapped in a one-item tuple
            // and read as a list of points.
            Owned one_position(PyTuple_Pack(1, coordinates.get()));
            return one_position && points(one_position.get(), here);
        }
        case 1:
            return points(coordinates.get(), here);
        case 2:
            return line(coordinates.get(), here);
        case 4:
            return polygon(coordinates.get(), here);
        default:
            break;
        }
        // Only the two Multi* types with nested parts reach this loop: each part is read as a line
        // or a polygon under its own indexed path step.
        Owned parts(items_of(coordinates.get()));
        if (!parts)
            return false;
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(parts.get());
             ++i) {
            PyObject *part = PySequence_Fast_GET_ITEM(parts.get(), i);
            const int at = step(here, i);
            if (!(type == 3 ? line(part, at) : polygon(part, at)))
                return false;
        }
        return true;
    }

    bool feature(PyObject *item, int node)
    {
        const int has = contains(item, geometry_key_.get());
        if (has < 0)
            return false;
        if (has == 0)
            return fail(PyExc_ValueError, node,
                        "a Feature needs a 'geometry' (null for none)");
        // A new reference, which is either released here for null or handed to pending_ to be
        // released when popped.
        PyObject *geometry = PyObject_GetItem(item, geometry_key_.get());
        if (geometry == nullptr)
            return false;
        if (geometry == Py_None) {
            Py_DECREF(geometry);
            return true;
        }
        pending_.emplace_back(geometry, step(node, "geometry"));
        return true;
    }

    bool collection(PyObject *item, int node, const char *kind)
    {
        const bool features = std::strcmp(kind, "FeatureCollection") == 0;
        // An absent member comes back as None from get() and fails the sequence check below, which
        // yields the "needs a list" message.
        const char *member = features ? "features" : "geometries";
        Owned key(PyUnicode_FromString(member));
        if (!key)
            return false;
        Owned parts(get(item, key.get()));
        if (!parts)
            return false;
        const int sequence = is_sequence(parts.get());
        if (sequence < 0)
            return false;
        if (sequence == 0 || text_or_bytes(parts.get()))
            return fail(PyExc_ValueError, node,
                        std::string("a ") + kind + " needs a list of '" +
                            member + "'");
        Owned list(items_of(parts.get()));
        if (!list)
            return false;
        const int here = step(node, member);
        // Reversed onto the stack, so read in order: the first error found
        // is the first in the text.
        for (Py_ssize_t i = PySequence_Fast_GET_SIZE(list.get()) - 1; i >= 0;
             --i) {
            PyObject *part = PySequence_Fast_GET_ITEM(list.get(), i);
            // The list's items are borrowed and the list is released when collection() returns, so
            // each pushed item needs its own reference.
            Py_INCREF(part);
            pending_.emplace_back(part, step(here, i));
        }
        return true;
    }

    // ---- positions
    // ---------------------------------------------------------------

    // A position's two numbers, or false: with an exception where it is
    // not one this reader takes as "not a position".
    bool pair(PyObject *position, double &lon, double &lat)
    {
        // Strings and bytes are sequences, but they are never taken as positions.
        if (text_or_bytes(position))
            return false;
        PyObject *a, *b;
        Owned held_a, held_b;
        if (PyList_Check(position) || PyTuple_Check(position)) {
            // Fewer than two items returns false with no exception set; only the first two are
            // read, so any further numbers (an altitude, say) are ignored.
            if (PySequence_Fast_GET_SIZE(position) < 2)
                return false;
            a = PySequence_Fast_GET_ITEM(position, 0);
            b = PySequence_Fast_GET_ITEM(position, 1);
        } else {
            const int mapping = is_mapping(position);
            // A mapping with integer keys could satisfy GetItem, so mappings are refused outright.
            if (mapping != 0)
                return mapping < 0 ? caught() : false;
            held_a.object = PySequence_GetItem(position, 0);
            if (!held_a)
                return caught();
            held_b.object = PySequence_GetItem(position, 1);
            if (!held_b)
                return caught();
            a = held_a.get();
            b = held_b.get();
        }
        // Exact floats skip the conversion call; anything else goes through __float__ or
        // __index__, where -1.0 together with a pending error marks a failure.
        lon =
            PyFloat_CheckExact(a) ? PyFloat_AS_DOUBLE(a) : PyFloat_AsDouble(a);
        if (lon == -1.0 && PyErr_Occurred())
            return caught();
        lat =
            PyFloat_CheckExact(b) ? PyFloat_AS_DOUBLE(b) : PyFloat_AsDouble(b);
        if (lat == -1.0 && PyErr_Occurred())
            return caught();
        return true;
    }

    // Clears an exception that means "not a position"; keeps any other.
    static bool caught()
    {
        if (not_a_position_error())
            PyErr_Clear();
        return false;
    }

    // The positions as doubles in xy_, each checked; false with the
    // exception set.
    bool positions(PyObject *coordinates, int node)
    {
        const int sequence = is_sequence(coordinates);
        if (sequence < 0)
            return false;
        if (sequence == 0 || text_or_bytes(coordinates))
            return fail(PyExc_TypeError, node,
                        "positions come in a list, not " +
                            quoted_type(coordinates));
        Owned list(items_of(coordinates));
        if (!list)
            return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(list.get());
        // xy_ is reused across calls, so resizing keeps its capacity; it holds lon, lat pairs as
        // the doubles given, not rounded.
        xy_.resize(2 * static_cast<std::size_t>(n));
        bool good = true;
        for (Py_ssize_t i = 0; i < n && good; ++i) {
            double &lon = xy_[2 * static_cast<std::size_t>(i)];
            double &lat = xy_[2 * static_cast<std::size_t>(i) + 1];
            if (!pair(PySequence_Fast_GET_ITEM(list.get(), i), lon, lat)) {
                // An exception still set here was not one that caught() clears, and it is the
                // object's own, so it is passed on as it is.
                if (PyErr_Occurred())
                    return false;
                good = false;
                break;
            }
            // The range test is made on the float32 values, so a double just outside ±180 or ±90
            // that rounds onto the limit passes, while NaN fails every comparison.
            const float x = static_cast<float>(lon),
                        y = static_cast<float>(lat);
            good = x >= -180.0f && x <= 180.0f && y >= -90.0f && y <= 90.0f;
        }
        if (good)
            return true;
        // Find the position, for the message.
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The second pass steps into each position's index, so the message names the exact
            // position, as in "coordinates[3]".
            const int bad = bad_position(
                PySequence_Fast_GET_ITEM(list.get(), i), step(node, i));
            if (bad != 0)
                return false;
        }
        // Reached only when every position passes bad_position, although the quick pass rejected
        // one of them.
        return fail(PyExc_TypeError, node, "not a list of positions");
    }

    // What is wrong with one position: 1 with the exception set, -1 for an
    // exception of the object's own, 0 where nothing is.
    int bad_position(PyObject *position, int node)
    {
        const int sequence = is_sequence(position);
        if (sequence < 0)
            return -1;
        if (sequence == 0 || text_or_bytes(position)) {
            fail(PyExc_TypeError, node,
                 "a position is a list of numbers [longitude, latitude], "
                 "not " +
                     quoted_type(position));
            return 1;
        }
        // For example, a one-item list yields "not 1 number", while an empty one yields "not 0
        // numbers".
        const Py_ssize_t size = PyObject_Size(position);
        if (size < 0)
            return -1;
        if (size < 2) {
            fail(PyExc_ValueError, node,
                 "a position needs a longitude and a latitude, not " +
                     std::to_string(size) + " number" +
                     (size != 1 ? "s" : ""));
            return 1;
        }
        Owned iterator(PyObject_GetIter(position));
        if (!iterator)
            return -1;
        static const char *const NAMES[2] = {"longitude", "latitude"};
        for (int k = 0; k < 2; ++k) {
            Owned value(PyIter_Next(iterator.get()));
            // An iterator that stops before two items, despite what the size said, reports nothing
            // as wrong.
            if (!value)
                return PyErr_Occurred() ? -1 : 0;
            double number = 0.0;
            bool is_number = !text_or_bytes(value.get());
            if (is_number) {
                // A float conversion failing with TypeError or ValueError means the value is not a
                // number; any other error is passed on as the object's own.
                Owned converted(PyNumber_Float(value.get()));
                if (!converted) {
                    if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
                        !PyErr_ExceptionMatches(PyExc_ValueError))
                        return -1;
                    PyErr_Clear();
                    is_number = false;
                } else {
                    number = PyFloat_AsDouble(converted.get());
                }
            }
            const std::string name = NAMES[k];
            if (!is_number) {
                fail(PyExc_TypeError, node,
                     "the " + name + " must be a number, not " +
                         quoted_type(value.get()));
                return 1;
            }
            if (!std::isfinite(number)) {
                fail(PyExc_ValueError, node,
                     "the " + name + " must be a finite number, not " +
                         double_text(number));
                return 1;
            }
            const float bound = k == 0 ? 180.0f : 90.0f;
            // Rounds to float32 just as positions() does, so the two passes accept the same
            // values.
            const float rounded = static_cast<float>(number);
            if (!(-bound <= rounded && rounded <= bound)) {
                fail(PyExc_ValueError, node,
                     "the " + name + " must be from " +
                         (k == 0 ? "-180 to 180" : "-90 to 90") + ", not " +
                         repr(value.get()));
                return 1;
            }
        }
        return 0;
    }

    // ---- shapes
    // ---------------------------------------------------------------------

    columns::InterleavedDoubles at() const { return {xy_.data()}; }

    bool points(PyObject *coordinates, int node)
    {
        if (!positions(coordinates, node))
            return false;
        // The count is the number of positions: two doubles each.
        builder_.add_points(xy_.size() / 2, at(), path_, error_);
        return true;
    }

    bool line(PyObject *coordinates, int node)
    {
        if (!positions(coordinates, node))
            return false;
        // Here xy_ holding two doubles means exactly one position was read.
        if (xy_.size() == 2)
            return fail(PyExc_ValueError, node,
                        "a line needs two positions or more, not 1");
        builder_.add_line(xy_.size() / 2, at(), path_, error_);
        return true;
    }

    bool polygon(PyObject *coordinates, int node)
    {
        const int sequence = is_sequence(coordinates);
        if (sequence < 0)
            return false;
        if (sequence == 0 || text_or_bytes(coordinates))
            return fail(PyExc_TypeError, node,
                        "a polygon's rings come in a list, not " +
                            quoted_type(coordinates));
        Owned rings(items_of(coordinates));
        if (!rings)
            return false;
        // end_polygon is reached only once every ring has been read and accepted.
        builder_.begin_polygon();
        for (Py_ssize_t r = 0; r < PySequence_Fast_GET_SIZE(rings.get());
             ++r) {
            PyObject *ring = PySequence_Fast_GET_ITEM(rings.get(), r);
            const int here = step(node, r);
            if (!positions(ring, here))
                return false;
            const std::size_t count = xy_.size() / 2;
            // For example, a triangle needs four positions, because its first position is repeated
            // at the end.
            if (count < 4)
                return fail(PyExc_ValueError, here,
                            "a ring needs four positions or more, not " +
                                std::to_string(count));
            // Closed as given: ends that differ only past float32 are not.
            if (xy_[0] != xy_[2 * count - 2] || xy_[1] != xy_[2 * count - 1])
                return not_closed(ring, here);
            // The builder reports through error_ why a ring is refused, and its message is raised
            // with this ring's path.
            if (!builder_.add_ring(count, at(), path_, error_))
                return fail(PyExc_ValueError, here, error_.message);
        }
        builder_.end_polygon();
        return true;
    }

    // The ends as given, each its first two numbers in a list.
    bool not_closed(PyObject *ring, int node)
    {
        std::string ends[2];
        for (int k = 0; k < 2; ++k) {
            // Index -1 asks for the last position; taking the first two numbers and converting
            // them to a list shows (1, 2, 0) as [1, 2].
            Owned position(PySequence_GetItem(ring, k == 0 ? 0 : -1));
            Owned head(position ? PySequence_GetSlice(position.get(), 0, 2)
                                : nullptr);
            Owned list(head ? PySequence_List(head.get()) : nullptr);
            if (!list)
                return false;
            ends[k] = repr(list.get());
        }
        return fail(PyExc_ValueError, node,
                    "a ring must be closed: its last position must equal "
                    "its first, " +
                        ends[0] + " != " + ends[1]);
    }

    GeometryBuilder &builder_;
    Owned mapping_abc_, sequence_abc_, coordinates_key_, geometry_key_,
        type_key_;
    // Each item here holds a reference of its own, released when it is popped or in the
    // destructor.
    std::vector<std::pair<PyObject *, int>> pending_;
    // Path steps for the whole read; they are never trimmed, so their number grows with the input.
    std::vector<Node> nodes_;
    std::vector<double> xy_;
    columns::Path path_;
    columns::ReadError error_;
};

}  // namespace

bool read_geojson(PyObject *geometry, GeometryBuilder &builder)
{
    // Clears the builder first, so a read never adds to geometry from an earlier call; on failure
    // it keeps whatever was added before the error.
    builder.clear();
    return Reader(builder).read(geometry);
}

}  // namespace quorlin::geojson
