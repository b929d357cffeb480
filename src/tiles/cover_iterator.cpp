/*
 * Turns checked shapes and a list of zooms into a Python iterator that yields each covered tile as
 * a (column, row, zoom) tuple, zoom by zoom and row by row. Shapes arrive as tuples of buffers,
 * and read_shape checks them into Shape values. cover_iterator_of then wraps a CoverState around a
 * GeometryCover built from those shapes. CoverState walks the cover: next_row begins each zoom in
 * turn and fetches rows of column runs, and next_column steps through those runs, skipping columns
 * that own nothing. Tiles come one at a time from next_tile, or all the rest at once from _runs,
 * which leaves the iterator exhausted; ready_cover_iterator must succeed before any iterator is
 * made.
 */
#include "cover_iterator.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "../geodesy/cover.hpp"

namespace quorlin {

namespace {

// Cursor over the cover: row and runs hold the current row's column runs, run indexes runs, and x
// is the next column to hand out within runs[run]. have_row is false whenever runs no longer
// describes a row being walked.
struct CoverState {
    GeometryCover cover;
    Zooms zooms;
    int zoom = -1;  // index into zooms; -1 before the first
    bool have_row = false;
    std::uint32_t row = 0;
    std::size_t run = 0;
    std::uint64_t x = 0;
    std::vector<ColumnRun> runs;

    CoverState(const std::vector<Shape> &shapes, const Zooms &levels)
        : cover(shapes), zooms(levels)
    {
    }

    // Moves to the next row with tiles; false when every zoom is done.
    bool next_row()
    {
        // Each pass either returns a fetched row or begins the next zoom. With zooms {3, 5}, zoom
        // -1 begins 3, and rows of 3 come until the cover has none. Then 5 is begun, and once it
        // is spent zoom becomes 2. From then on every call returns false at the second test, so
        // zoom never passes count.
        for (;;) {
            if (zoom >= 0 && zoom < zooms.count && cover.next_row(row, runs)) {
                have_row = true;
                run = 0;
                x = runs[0].first;
                return true;
            }
            if (zoom >= zooms.count)
                return false;
            if (++zoom == zooms.count)
                return false;
            cover.begin(zooms.zoom[zoom]);
        }
    }

    // The next column of the row that owns something; false at its end.
    bool next_column()
    {
        // After a tile is handed out, x may sit past its run's last column; the loop then moves to
        // the next run's first column, and it ends when all runs are spent. Empty columns are
        // skipped one at a time, tested only when the cover says they can occur.
        for (; run < runs.size();) {
            if (x > runs[run].last) {
                if (++run < runs.size())
                    x = runs[run].first;
                continue;
            }
            if (cover.may_have_empty_columns() &&
                cover.empty_column(static_cast<std::uint32_t>(x))) {
                ++x;
                continue;
            }
            return true;
        }
        return false;
    }
};

// state is owned and deleted in deallocate; row holds a strong reference, or nullptr between rows.
struct CoverIterator {
    PyObject_HEAD CoverState *state;
    PyObject *row;  // the current row's int, shared by its tiles
};

// Heap type made by ready_cover_iterator; each instance holds a reference to it, which deallocate
// gives back.
PyObject *cover_iterator_type = nullptr;

// Returning nullptr with no exception set is how tp_iternext signals StopIteration; with an
// exception set it is an error instead.
PyObject *next_locked(CoverIterator *self)
{
    CoverState &state = *self->state;
    for (;;) {
        if (state.have_row && state.next_column())
            break;
        // The row's int is dropped as its row ends, so the next row gets a fresh one, made lazily
        // below.
        state.have_row = false;
        Py_CLEAR(self->row);
        if (!state.next_row())
            return nullptr;  // exhausted: StopIteration, nothing pending
    }
    // Made once per row and reused by all its tiles; if this fails, the state still points at the
    // same tile.
    if (self->row == nullptr) {
        self->row = index_object(state.row);
        if (self->row == nullptr)
            return nullptr;
    }
    // On failure, the same tile again on the next call.
    PyObject *tuple = PyTuple_New(3);
    if (tuple == nullptr)
        return nullptr;
    PyObject *column = index_object(state.x);
    PyObject *zoom = index_object(state.zooms.zoom[state.zoom]);
    if (column == nullptr || zoom == nullptr) {
        Py_XDECREF(column);
        Py_XDECREF(zoom);
        Py_DECREF(tuple);
        return nullptr;
    }
    // PyTuple_SET_ITEM steals each reference, so row gets an extra one while self keeps its own.
    Py_INCREF(self->row);
    PyTuple_SET_ITEM(tuple, 0, column);
    PyTuple_SET_ITEM(tuple, 1, self->row);
    PyTuple_SET_ITEM(tuple, 2, zoom);
    // Advanced only once the tuple is complete, so any earlier failure repeats this tile on the
    // next call.
    ++state.x;
    return tuple;
}

PyObject *next_tile(PyObject *object)
{
    auto *self = reinterpret_cast<CoverIterator *>(object);
    PyObject *tuple = nullptr;
#ifdef Py_GIL_DISABLED
    // Several threads may share one iterator: each tile goes to one of them.
    Py_BEGIN_CRITICAL_SECTION(object);
#endif
    // Vector growth can throw; bad_alloc becomes MemoryError instead of crossing into Python.
    try {
        tuple = next_locked(self);
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
#ifdef Py_GIL_DISABLED
    Py_END_CRITICAL_SECTION();
#endif
    return tuple;
}

// The rest of the cover as runs, for the array form, which builds its
// columns from them: (tile count, bytes of int64 triples first, last, row),
// split where a column owns nothing. Past `limit` tiles nothing more is
// kept; the count goes on where runs hold no empty columns (it is then
// exact and cheap), else it is None.
PyObject *take_runs(PyObject *object, PyObject *limit_argument)
{
    auto *self = reinterpret_cast<CoverIterator *>(object);
    const long long limit = PyLong_AsLongLong(limit_argument);
    if (limit == -1 && PyErr_Occurred())
        return nullptr;
    PyObject *result = nullptr;
#ifdef Py_GIL_DISABLED
    Py_BEGIN_CRITICAL_SECTION(object);
#endif
    try {
        CoverState &state = *self->state;
        std::vector<std::int64_t> triples;
        std::uint64_t count = 0;
        bool counted = true;
        // A negative limit counts as zero.
        const auto most = static_cast<std::uint64_t>(limit < 0 ? 0 : limit);
        for (;;) {
            if (!(state.have_row && state.next_column())) {
                state.have_row = false;
                if (!state.next_row())
                    break;
                continue;
            }
            // Past most, no more triples are gathered. Example: with limit 10 and runs of 8 and
            // then 5 tiles, both runs are kept and count reaches 13. The next step finds 13 > 10
            // and only counts, and at the end the triples are cleared.
            if (count > most) {
                if (state.cover.may_have_empty_columns()) {
                    counted = false;
                    break;
                }
                // Whole runs from here: no column is empty at this zoom.
                for (std::size_t r = state.run; r < state.runs.size(); ++r) {
                    const std::uint64_t first =
                        r == state.run ? state.x : state.runs[r].first;
                    count += state.runs[r].last - first + 1;
                }
                state.have_row = false;
                continue;
            }
            // From x to the end of its run, or to the next empty column.
            std::uint64_t end = state.x;
            const std::uint64_t last = state.runs[state.run].last;
            if (!state.cover.may_have_empty_columns())
                end = last;
            while (end < last && !state.cover.empty_column(
                                     static_cast<std::uint32_t>(end + 1)))
                ++end;
            triples.insert(triples.end(),
                           {static_cast<std::int64_t>(state.x),
                            static_cast<std::int64_t>(end),
                            static_cast<std::int64_t>(state.row)});
            count += end - state.x + 1;
            state.x = end + 1;
        }
        // Also reached after the break for an uncountable cover, so tiles not yet walked are
        // dropped as well, and later next_tile calls raise StopIteration.
        state.have_row = false;
        state.zoom = state.zooms.count;  // taken: the iterator is done
        Py_CLEAR(self->row);
        if (!counted) {
            result = Py_BuildValue("(Oy#)", Py_None, "", Py_ssize_t{0});
        } else {
            // Past the limit only the count is returned, with empty bytes.
            if (count > most)
                triples.clear();
            // Triples go out as raw int64 in native byte order. The "N" format hands data's
            // reference to the result tuple.
            PyObject *data = PyBytes_FromStringAndSize(
                reinterpret_cast<const char *>(triples.data()),
                static_cast<Py_ssize_t>(triples.size() *
                                        sizeof(std::int64_t)));
            if (data != nullptr)
                result = Py_BuildValue(
                    "(KN)", static_cast<unsigned long long>(count), data);
        }
    } catch (const std::bad_alloc &) {
        PyErr_NoMemory();
    }
#ifdef Py_GIL_DISABLED
    Py_END_CRITICAL_SECTION();
#endif
    return result;
}

// Releases the row int and the state, then the object, then the type reference taken when the
// object was created.
void deallocate(PyObject *object)
{
    auto *self = reinterpret_cast<CoverIterator *>(object);
    Py_CLEAR(self->row);
    delete self->state;
    PyTypeObject *type = Py_TYPE(object);
    type->tp_free(object);
    Py_DECREF(type);
}

// _runs takes the limit as its single argument.
PyMethodDef methods[] = {
    {"_runs", take_runs, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_iter, reinterpret_cast<void *>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void *>(next_tile)},
    {Py_tp_dealloc, reinterpret_cast<void *>(deallocate)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed.
PyType_Spec iterator_type = {
    "quorlin_tiles.CoverIterator",
    sizeof(CoverIterator),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

ErrorValue malformed(const std::string &what)
{
    return value_error("malformed shape for the cover: " + what);
}

// A buffer of `format` items, released on leaving.
struct View {
    // held is set only after PyObject_GetBuffer succeeds, so a failed request is never released.
    Py_buffer buffer{};
    bool held = false;
    ~View()
    {
        if (held)
            PyBuffer_Release(&buffer);
    }
};

// Asks for a C-contiguous buffer with its format. itemsize and the format string must match
// exactly, such as "f" with 4 bytes. On a mismatch the view is still held, and View's destructor
// releases it.
ErrorValue read_buffer(PyObject *object, const char *format, std::size_t item,
                       View &view)
{
    if (PyObject_GetBuffer(object, &view.buffer,
                           PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0)
        return fetch_pending();
    view.held = true;
    if (view.buffer.itemsize != static_cast<Py_ssize_t>(item) ||
        view.buffer.format == nullptr ||
        std::strcmp(view.buffer.format, format) != 0)
        return malformed(std::string("a buffer of '") + format +
                         "' items was expected");
    return ErrorValue();
}

// Appends to shapes only when every check passes, so a failing shape leaves shapes unchanged.
ErrorValue read_shape(PyObject *item, std::vector<Shape> &shapes)
{
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 3)
        return malformed("each is a tuple (kind, positions, ring_ends)");
    const long kind = PyLong_AsLong(PyTuple_GET_ITEM(item, 0));
    if (kind == -1 && PyErr_Occurred())
        return fetch_pending();
    if (kind < 0 || kind > 2)
        return malformed("kind " + std::to_string(kind));
    View positions;
    if (ErrorValue error =
            read_buffer(PyTuple_GET_ITEM(item, 1), "f", 4, positions))
        return error;
    const auto *values = static_cast<const float *>(positions.buffer.buf);
    const std::size_t count =
        static_cast<std::size_t>(positions.buffer.len) / sizeof(float);
    // positions is flat lon, lat pairs: 6 floats make 3 positions, and 5 are refused.
    if (count % 2 != 0)
        return malformed("an odd number of coordinates");
    Shape shape{static_cast<ShapeKind>(kind), {}, {}};
    shape.positions.resize(count / 2);
    for (std::size_t i = 0; i < count / 2; ++i) {
        const float lon = values[2 * i], lat = values[2 * i + 1];
        // A negated range test, so NaN, which fails every comparison, is refused too.
        if (!(lon >= -180.0f && lon <= 180.0f && lat >= -90.0f &&
              lat <= 90.0f))
            return malformed("a position off the globe");
        shape.positions[i] = {lon, lat};
    }
    const std::size_t n = shape.positions.size();
    if (shape.kind == ShapeKind::line && n < 2)
        return malformed("a line of fewer than two positions");
    // ring_ends is read only for polygons; for points and lines the third item is never looked at.
    if (shape.kind == ShapeKind::polygon) {
        View ends;
        if (ErrorValue error =
                read_buffer(PyTuple_GET_ITEM(item, 2), "I", 4, ends))
            return error;
        const auto *end = static_cast<const std::uint32_t *>(ends.buffer.buf);
        const std::size_t rings =
            static_cast<std::size_t>(ends.buffer.len) / sizeof(std::uint32_t);
        std::uint32_t start = 0;
        for (std::size_t r = 0; r < rings; ++r) {
            // Each end must lie within the positions and at least four past the previous end.
            // Example: 9 positions with ends [5, 9] give rings 0..4 and 5..8, each closed when its
            // first and last positions are equal. Ends [5, 8] fail at start != n, since position 8
            // is in no ring.
            if (end[r] > n || end[r] < start + 4)
                return malformed("a ring of fewer than four positions");
            const Position &a = shape.positions[start],
                           &b = shape.positions[end[r] - 1];
            if (a.lon != b.lon || a.lat != b.lat)
                return malformed("a ring that is not closed");
            start = end[r];
        }
        if (start != n)
            return malformed("positions outside the rings");
        shape.ring_ends.assign(end, end + rings);
    }
    shapes.push_back(std::move(shape));
    return ErrorValue();
}

}  // namespace

// Every shape is read before anything is built, so one bad shape fails the whole call and no
// iterator is made. Items are borrowed from the fast sequence, which is kept alive until the loop
// ends.
Result<PyObject *> cover_iterator(PyObject *shape_list, const Zooms &zooms)
{
    PyObject *sequence =
        PySequence_Fast(shape_list, "the shapes must be a sequence");
    if (sequence == nullptr)
        return fetch_pending();
    std::vector<Shape> shapes;
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
    for (Py_ssize_t i = 0; i < size; ++i) {
        if (ErrorValue error =
                read_shape(PySequence_Fast_GET_ITEM(sequence, i), shapes)) {
            Py_DECREF(sequence);
            return error;
        }
    }
    Py_DECREF(sequence);
    return cover_iterator_of(shapes, zooms);
}

Result<PyObject *> cover_iterator_of(const std::vector<Shape> &shapes,
                                     const Zooms &zooms)
{
    // Made before the object, so that a failure leaves nothing half built
    // (bad_alloc reaches the call's catch ladder: MemoryError).
    auto state = std::make_unique<CoverState>(shapes, zooms);
    auto *self = PyObject_New(
        CoverIterator, reinterpret_cast<PyTypeObject *>(cover_iterator_type));
    if (self == nullptr)
        return fetch_pending();
    // PyObject_New leaves these fields uninitialised. release moves ownership of the state to the
    // object only once the object exists.
    self->row = nullptr;
    self->state = state.release();
    return reinterpret_cast<PyObject *>(self);
}

// Caches the type in a global; if creation fails it stays nullptr with the exception set, and a
// later call tries again.
bool ready_cover_iterator()
{
    if (cover_iterator_type == nullptr)
        cover_iterator_type = PyType_FromSpec(&iterator_type);
    return cover_iterator_type != nullptr;
}

}  // namespace quorlin
