/*
 * Turns what a Python caller passes as geometries into a GeometryColumn that is read row by row
 * into a GeometryBuilder. geometry_column picks the source: Arrow C data from an export method (a
 * stream or an array capsule pair), or a tuple of Python objects whose items are classified once,
 * up front. Each object row is recorded as WKB bytes, a GEOS geometry pointer, shapes already read
 * from GeoJSON, a stored failure or null, so read itself touches no Python API. Each column owns
 * the references, buffer views and Arrow release callbacks its rows point into, and frees them in
 * its destructor.
 */
#include "geometry_input.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "../binding/exception_state.hpp"
#include "../columns/arrow_column.hpp"
#include "../columns/geos.hpp"
#include "../columns/wkb.hpp"
#include "../geojson/geojson_reader.hpp"

namespace quorlin::ufuncs {

namespace {

using columns::ArrowChunk;
using columns::GeometryBuilder;
using columns::ReadError;

// ---- Arrow arrays and streams
// ------------------------------------------------

class ArrowColumn : public GeometryColumn {
  public:
    // Only arrays taken from a stream are in arrays_. The array and schema behind take_array stay
    // with the capsules that keep_ holds. A null release marks a struct that was never filled or
    // is already released, so it is skipped.
    ~ArrowColumn() override
    {
        for (ArrowArray &array : arrays_)
            if (array.release != nullptr)
                array.release(&array);
        if (schema_.release != nullptr)
            schema_.release(&schema_);
        Py_XDECREF(keep_);
    }

    // starts_ begins at 0 and gains each chunk's running end, so its last entry is the total row
    // count, or 0 with no chunks.
    std::int64_t size() const override { return starts_.back(); }

    bool read(std::int64_t row, GeometryBuilder &builder,
              ReadError &error) const override
    {
        // upper_bound finds the first start past row, and the entry before it is the chunk holding
        // row. With starts 0, 3, 7 and row 3, upper_bound lands on 7 (index 2), so chunk 1 reads
        // its local row 0. An empty chunk repeats a start and is passed over, and row must lie in
        // [0, size()).
        const auto chunk = static_cast<std::size_t>(
            std::upper_bound(starts_.begin(), starts_.end(), row) -
            starts_.begin() - 1);
        return chunks_[chunk].read(row - starts_[chunk], builder, error);
    }

    // From `__arrow_c_stream__`: every chunk taken now. False with an
    // exception set.
    bool take_stream(PyObject *capsule)
    {
        // keep_ takes over the caller's reference to the exported object before anything can fail,
        // so the destructor drops it on every path; the stream pointer is valid only while the
        // capsule lives.
        keep_ = capsule;
        auto *stream = static_cast<ArrowArrayStream *>(
            PyCapsule_GetPointer(capsule, "arrow_array_stream"));
        // A capsule of another name makes PyCapsule_GetPointer return null with an exception set,
        // which keeps the false-with-exception contract.
        if (stream == nullptr)
            return false;
        if (stream->get_schema(stream, &schema_) != 0)
            return stream_failed(stream);
        if (!describe(schema_))
            return false;
        for (;;) {
            ArrowArray array{};
            if (stream->get_next(stream, &array) != 0)
                return stream_failed(stream);
            // The stream ends when get_next fills an array whose release is null. Each real array
            // is stored before add_chunk, so the destructor releases it even when binding fails.
            if (array.release == nullptr)
                break;
            arrays_.push_back(array);
            if (!add_chunk(arrays_.back()))
                return false;
        }
        return true;
    }

    // From `__arrow_c_array__`: the capsules stay ours until the end.
    bool take_array(PyObject *pair)
    {
        keep_ = pair;
        // keep_ is set before this check, so an export that is not a 2-tuple is still dropped by
        // the destructor.
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
            PyErr_SetString(PyExc_TypeError,
                            "__arrow_c_array__ must return a pair of "
                            "capsules (schema, array)");
            return false;
        }
        auto *schema = static_cast<ArrowSchema *>(
            PyCapsule_GetPointer(PyTuple_GET_ITEM(pair, 0), "arrow_schema"));
        auto *array = static_cast<ArrowArray *>(
            PyCapsule_GetPointer(PyTuple_GET_ITEM(pair, 1), "arrow_array"));
        // Evaluation stops at the first failure, and a null from either PyCapsule_GetPointer
        // leaves its own exception pending.
        return schema != nullptr && array != nullptr && describe(*schema) &&
               add_chunk(*array);
    }

  private:
    bool describe(const ArrowSchema &schema)
    {
        // describe_schema fills layout_ for later chunks and returns an empty string when the
        // schema is usable. Any text it returns is raised as a TypeError, since the column's type
        // is what is refused.
        const std::string problem = columns::describe_schema(schema, layout_);
        if (!problem.empty()) {
            PyErr_SetString(PyExc_TypeError, problem.c_str());
            return false;
        }
        return true;
    }

    bool add_chunk(const ArrowArray &array)
    {
        ArrowChunk chunk;
        // A chunk that does not fit layout_ raises ValueError rather than TypeError: the type was
        // accepted but the data was not. starts_ grows before chunks_, leaving starts_ one entry
        // longer than chunks_.
        const std::string problem = chunk.bind(layout_, array);
        if (!problem.empty()) {
            PyErr_SetString(PyExc_ValueError, problem.c_str());
            return false;
        }
        starts_.push_back(starts_.back() + chunk.length());
        chunks_.push_back(chunk);
        return true;
    }

    bool stream_failed(ArrowArrayStream *stream)
    {
        // get_last_error may return null, and the fallback text keeps PyErr_Format from formatting
        // a null string.
        const char *why = stream->get_last_error(stream);
        PyErr_Format(PyExc_ValueError, "the Arrow stream failed: %s",
                     why != nullptr ? why : "no reason given");
        return false;
    }

    PyObject *keep_ = nullptr;
    ArrowSchema schema_{};
    std::vector<ArrowArray> arrays_;
    columns::Layout layout_;
    std::vector<ArrowChunk> chunks_;
    // Starting at {0} lets size() and read's upper_bound work on an empty column, and makes each
    // chunk's start the previous chunk's end.
    std::vector<std::int64_t> starts_{0};
};

// ---- sequences of objects
// --------------------------------------------------------

class ObjectColumn : public GeometryColumn {
  public:
    // Buffer views are released before the objects behind them, and items_ is dropped last; the
    // rows' WKB pointers refer into bytes that items_, held_ and views_ keep alive.
    ~ObjectColumn() override
    {
        for (Py_buffer &view : views_)
            PyBuffer_Release(&view);
        for (PyObject *object : held_)
            Py_DECREF(object);
        Py_XDECREF(items_);
    }

    std::int64_t size() const override
    {
        return static_cast<std::int64_t>(rows_.size());
    }

    bool read(std::int64_t index, GeometryBuilder &builder,
              ReadError &error) const override
    {
        // For shapes and failed rows, size is an index into shapes_ or failures_, not a byte
        // count.
        const Row &row = rows_[static_cast<std::size_t>(index)];
        switch (row.kind) {
        case Kind::wkb:
            return columns::read_wkb(row.data, row.size, builder, error);
        case Kind::shapes:
            // The builder is cleared first because it may still hold the previous row's shapes;
            // null rows leave it empty.
            builder.clear();
            for (const Shape &shape : shapes_[row.size])
                builder.add_shape(shape);
            return true;
        case Kind::geos:
            return geos_->read(row.data, builder, error);
        case Kind::failed:
            // The stored failure is copied out on every read, so a row read more than once reports
            // the same error each time.
            error = failures_[row.size];
            return false;
        case Kind::null:
        default:
            builder.clear();
            return true;
        }
    }

    // Reads the items of a tuple, which it keeps (so the bytes stay, and
    // no other thread's change to a list can reach them); false with an
    // exception set for what is not the rows' fault (MemoryError, an
    // exception from a user's mapping).
    bool take(PyObject *tuple, bool single)
    {
        // The tuple gets its own reference, dropped in the destructor, so the item pointers and
        // the bytes they own outlive the caller's Py_DECREF of the sequence.
        Py_INCREF(tuple);
        items_ = tuple;
        const Py_ssize_t n = PyTuple_GET_SIZE(tuple);
        PyObject **items = &PyTuple_GET_ITEM(tuple, 0);
        rows_.resize(static_cast<std::size_t>(n));
        // When shapely is not loaded, geometry_type is null and no item can be a shapely geometry,
        // so the pointer check, which imports shapely.lib, is skipped. geos_ is set only when that
        // check returned a pointer.
        PyObject *geometry_type = shapely_geometry_type();
        const GeometryPointer pointer =
            geometry_type != nullptr ? geometry_pointer() : nullptr;
        if (pointer != nullptr)
            geos_ = columns::Geos::loaded();
        std::vector<std::size_t> shapely_rows;
        PyObject *shapely_items = nullptr;
        bool good = true;
        // The loop stops at the first error that is not a row's own (good becomes false). Rows
        // after it stay null, and take then returns false.
        for (Py_ssize_t i = 0; i < n && good; ++i) {
            PyObject *item = items[i];
            Row &row = rows_[static_cast<std::size_t>(i)];
            // None is a null row in a column. A single None goes on to read_geojson, which decides
            // what it means there.
            if (item == Py_None && !single) {
                row.kind = Kind::null;
            } else if (PyBytes_Check(item)) {
                row = {Kind::wkb,
                       reinterpret_cast<const std::uint8_t *>(
                           PyBytes_AS_STRING(item)),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(item))};
            } else if (geometry_type != nullptr &&
                       PyObject_TypeCheck(
                           item,
                           reinterpret_cast<PyTypeObject *>(geometry_type))) {
                void *geometry = nullptr;
                // A result of 1 with a null GEOSGeometry makes a null row. Any other result sends
                // the item to shapely's to_wkb in take_shapely, with its index kept in
                // shapely_rows so the bytes go back to the right row.
                if (geos_ != nullptr && pointer(item, &geometry) == 1) {
                    if (geometry == nullptr)
                        row.kind = Kind::null;
                    else
                        row = {Kind::geos,
                               static_cast<const std::uint8_t *>(geometry), 0};
                    continue;
                }
                if (shapely_items == nullptr &&
                    (shapely_items = PyList_New(0)) == nullptr) {
                    good = false;
                    break;
                }
                good = PyList_Append(shapely_items, item) == 0;
                shapely_rows.push_back(static_cast<std::size_t>(i));
            } else if (PyObject_CheckBuffer(item) && !PyUnicode_Check(item)) {
                // Any other non-string buffer is read as WKB in place. The view is kept in views_
                // until the destructor, which keeps its memory pinned for read.
                Py_buffer view;
                if (PyObject_GetBuffer(item, &view, PyBUF_SIMPLE) < 0) {
                    good = false;
                    break;
                }
                views_.push_back(view);
                row = {Kind::wkb, static_cast<const std::uint8_t *>(view.buf),
                       static_cast<std::size_t>(view.len)};
            } else {
                good = read_geojson(item, row, single);
            }
        }
        // Shapely items not read through the GEOS pointer are converted in a single to_wkb call
        // after the loop, not one call per item.
        if (good && shapely_items != nullptr)
            good = take_shapely(shapely_items, shapely_rows);
        Py_XDECREF(shapely_items);
        Py_XDECREF(geometry_type);
        return good;
    }

  private:
    enum class Kind : std::uint8_t { null, wkb, geos, shapes, failed };
    struct Row {
        Kind kind = Kind::null;
        const std::uint8_t *data = nullptr;
        std::size_t size = 0;  // bytes; or the index of shapes or failure
    };

    // shapely's Geometry class where shapely is loaded (a geometry cannot
    // exist before it is), else null, with no exception.
    static PyObject *shapely_geometry_type()
    {
        // Looked up in sys.modules rather than imported, so a column without shapely items never
        // imports shapely. PyDict_GetItemString returns a borrowed reference, or null with no
        // exception when the name is absent.
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *shapely = PyDict_GetItemString(modules, "shapely");
        if (shapely == nullptr)
            return nullptr;
        PyObject *type = PyObject_GetAttrString(shapely, "Geometry");
        // A missing attribute, or one that is not a type, clears the error and returns null, and
        // the items are then classified as if shapely were absent.
        if (type == nullptr || !PyType_Check(type)) {
            PyErr_Clear();
            Py_XDECREF(type);
            return nullptr;
        }
        return type;
    }

    // shapely's C API (the capsule its Cython users import) hands over a
    // geometry's GEOSGeometry; checked once, on a box read through it,
    // before it is trusted, else null and shapely's WKB writer is used.
    using GeometryPointer = char (*)(PyObject *, void **);
    static GeometryPointer geometry_pointer()
    {
        // state publishes the result with release and acquire, so a caller that reads 1 or -1 also
        // sees the pointer stored before it. Two callers can both see 0 and run the check, and
        // each stores its own result.
        static std::atomic<int> state{0};  // 0 not yet, 1 good, -1 not
        static std::atomic<GeometryPointer> found{nullptr};
        if (state.load(std::memory_order_acquire) == 0) {
            bool settled = true;
            const GeometryPointer pointer = check_geometry_pointer(settled);
            if (!settled)
                return nullptr;  // out of memory: asked again next time
            found.store(pointer, std::memory_order_relaxed);
            state.store(pointer != nullptr ? 1 : -1,
                        std::memory_order_release);
        }
        // After -1, found stays null, so later calls return null without repeating the check.
        return found.load(std::memory_order_relaxed);
    }

    static GeometryPointer check_geometry_pointer(bool &settled)
    {
        const columns::Geos *geos = nullptr;
        PyObject *lib = PyImport_ImportModule("shapely.lib");
        PyObject *file =
            lib != nullptr ? PyObject_GetAttrString(lib, "__file__") : nullptr;
        const char *path = file != nullptr && PyUnicode_Check(file)
                               ? PyUnicode_AsUTF8(file)
                               : nullptr;
        // The GEOS used to read pointers is loaded from the file of shapely.lib, the module whose
        // C API hands them out. A failure at any step leaves geos, api or shapely null, and every
        // later step is skipped.
        if (path != nullptr)
            geos = columns::Geos::load(path);
        Py_XDECREF(file);
        Py_XDECREF(lib);
        auto *api = geos != nullptr ? static_cast<void **>(PyCapsule_Import(
                                          "shapely.lib._C_API", 0))
                                    : nullptr;
        PyObject *shapely =
            api != nullptr ? PyImport_ImportModule("shapely") : nullptr;
        PyObject *box = nullptr;
        if (shapely != nullptr) {
            // The corners 1.5, 2.5, 3.5 and 4.5 are exact in float, so each corner read back can
            // be compared with == below.
            box = PyObject_CallMethod(shapely, "box", "dddd", 1.5, 2.5, 3.5,
                                      4.5);
            Py_DECREF(shapely);
        }
        // PyGEOS_GetGEOSGeometry is the C API's second entry; the box read
        // through it must be the box.
        const auto pointer = box != nullptr
                                 ? reinterpret_cast<GeometryPointer>(api[1])
                                 : nullptr;
        void *geometry = nullptr;
        bool good = pointer != nullptr && pointer(box, &geometry) == 1 &&
                    geometry != nullptr;
        if (good) {
            GeometryBuilder builder;
            ReadError error;
            good = geos->read(geometry, builder, error);
            const std::vector<Shape> &shapes = builder.shapes();
            // The box must come back as one polygon of five positions, the closed ring of four
            // corners, each on one of the two longitudes and one of the two latitudes. Anything
            // else rejects the pointer.
            good = good && shapes.size() == 1 &&
                   shapes[0].kind == ShapeKind::polygon &&
                   shapes[0].positions.size() == 5;
            for (std::size_t i = 0; good && i < 5; ++i) {
                const Position p = shapes[0].positions[i];
                good = (p.lon == 1.5f || p.lon == 3.5f) &&
                       (p.lat == 2.5f || p.lat == 4.5f);
            }
        }
        Py_XDECREF(box);
        // Nothing here is the caller's fault: whatever failed, shapely's
        // WKB writer is the way instead.
        settled = !PyErr_ExceptionMatches(PyExc_MemoryError);
        PyErr_Clear();
        return good ? pointer : nullptr;
    }

    // shapely's own vectorised WKB writer, once for all its geometries.
    bool take_shapely(PyObject *geometries,
                      const std::vector<std::size_t> &rows)
    {
        // Called once with every shapely geometry the pointer did not read, in row order. A
        // failure here is the column's, not a row's, so take fails.
        PyObject *shapely = PyImport_ImportModule("shapely");
        if (shapely == nullptr)
            return false;
        PyObject *wkb =
            PyObject_CallMethod(shapely, "to_wkb", "O", geometries);
        Py_DECREF(shapely);
        if (wkb == nullptr)
            return false;
        PyObject *list = PySequence_Fast(wkb, "shapely.to_wkb");
        Py_DECREF(wkb);
        if (list == nullptr)
            return false;
        // The list joins held_ before the length check, so the destructor releases it on every
        // later path, and the rows' pointers into its bytes stay valid.
        held_.push_back(list);
        // to_wkb must give one value per geometry; rows[k] maps the k-th value back to its row.
        if (PySequence_Fast_GET_SIZE(list) !=
            static_cast<Py_ssize_t>(rows.size())) {
            PyErr_SetString(PyExc_RuntimeError,
                            "shapely.to_wkb gave another number of values");
            return false;
        }
        PyObject **items = PySequence_Fast_ITEMS(list);
        for (std::size_t k = 0; k < rows.size(); ++k) {
            PyObject *bytes = items[k];
            Row &row = rows_[rows[k]];
            if (bytes == Py_None) {
                row.kind = Kind::null;
            } else if (PyBytes_Check(bytes)) {
                row = {Kind::wkb,
                       reinterpret_cast<const std::uint8_t *>(
                           PyBytes_AS_STRING(bytes)),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
            } else {
                PyErr_SetString(PyExc_RuntimeError,
                                "shapely.to_wkb gave something not bytes");
                return false;
            }
        }
        return true;
    }

    // GeoJSON mappings and objects with __geo_interface__, read here (the
    // reader calls into them); its ValueError or TypeError becomes the
    // row's, read again when the cover reaches it.
    bool read_geojson(PyObject *item, Row &row, bool single)
    {
        // Mappings go straight to the reader. Other column items must at least have
        // __geo_interface__, or the row records a TypeError naming the type. Any exception other
        // than AttributeError from that lookup stops the whole take. For a single geometry this
        // check is skipped and the reader reports the problem.
        if (!single && !PyDict_Check(item) && !PyMapping_Check(item)) {
            PyObject *interface =
                PyObject_GetAttrString(item, "__geo_interface__");
            if (interface == nullptr) {
                if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                    return false;
                PyErr_Clear();
                return fail(row, true,
                            std::string("a geometry is WKB bytes, a shapely "
                                        "geometry, a GeoJSON mapping or "
                                        "None, not '") +
                                Py_TYPE(item)->tp_name + "'");
            }
            Py_DECREF(interface);
        }
        // In a column, a ValueError or TypeError from the reader becomes the row's stored failure
        // and reading goes on. For a single geometry, or any other exception, it stays pending and
        // take fails.
        if (!geojson::read_geojson(item, builder_)) {
            if (single || !(PyErr_ExceptionMatches(PyExc_ValueError) ||
                            PyErr_ExceptionMatches(PyExc_TypeError)))
                return false;
            return fail_with_pending(row);
        }
        // The shapes are copied out of builder_, which is reused for the next item, and row.size
        // becomes their index in shapes_.
        row.kind = Kind::shapes;
        row.size = shapes_.size();
        shapes_.push_back(builder_.shapes());
        return true;
    }

    // Returns true so callers can return it as take's success: the failure belongs to the row, not
    // to the column.
    bool fail(Row &row, bool type_error, std::string message)
    {
        row.kind = Kind::failed;
        row.size = failures_.size();
        ReadError error;
        error.message = std::move(message);
        error.type_error = type_error;
        failures_.push_back(std::move(error));
        return true;
    }

    // The pending ValueError or TypeError, as the row's failure.
    // The pending ValueError or TypeError's message, as the row's failure.
    // Where even the exception's instance or text cannot be made (memory),
    // that failure is what is pending instead.
    bool fail_with_pending(Row &row)
    {
        PyObject *type, *value, *traceback;
        fetch_exception(&type, &value, &traceback);
        // Normalizing makes value an exception instance whose text can be taken. A failure while
        // normalizing can replace the triple, and the checks below handle that.
        normalize_exception(&type, &value, &traceback);
        const bool type_error =
            PyErr_GivenExceptionMatches(type, PyExc_TypeError) != 0;
        if (type == nullptr) {
            PyErr_NoMemory();
            return false;
        }
        // Anything but a ValueError or TypeError instance is put back unchanged and take fails
        // with it. If that leaves nothing pending, a MemoryError is raised instead.
        if (value == nullptr || !(type_error || PyErr_GivenExceptionMatches(
                                                    type, PyExc_ValueError))) {
            restore_exception(type, value, traceback);
            if (!PyErr_Occurred())
                PyErr_NoMemory();
            return false;
        }
        // Only the message text is kept, and the exception objects are dropped before fail stores
        // it; a failed str() or UTF-8 conversion leaves its own exception pending.
        PyObject *text = PyObject_Str(value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
        if (text == nullptr)
            return false;
        const char *utf8 = PyUnicode_AsUTF8(text);
        const bool good = utf8 != nullptr && fail(row, type_error, utf8);
        Py_DECREF(text);
        return good;
    }

    PyObject *items_ = nullptr;
    std::vector<Row> rows_;
    // held_ owns to_wkb's results, whose bytes wkb rows point into.
    std::vector<PyObject *> held_;
    std::vector<Py_buffer> views_;
    // shapes_ and failures_ are indexed by the size field of shapes and failed rows.
    std::vector<std::vector<Shape>> shapes_;
    GeometryBuilder builder_;
    std::vector<ReadError> failures_;
    // Non-null only when shapely's pointer check passed; geos rows are read through it.
    const columns::Geos *geos_ = nullptr;
};

// Objects that pandas or geopandas made: read as the geometries they hold,
// not through an Arrow export of their own.
bool from_pandas(PyObject *object)
{
    // The type's __module__ is matched by prefix, so any submodule of pandas or geopandas counts.
    // Lookup errors are cleared, since failing to tell only means the object is not treated as
    // pandas.
    PyObject *module = PyObject_GetAttrString(
        reinterpret_cast<PyObject *>(Py_TYPE(object)), "__module__");
    if (module == nullptr) {
        PyErr_Clear();
        return false;
    }
    const char *name =
        PyUnicode_Check(module) ? PyUnicode_AsUTF8(module) : nullptr;
    if (name == nullptr)
        PyErr_Clear();
    const bool pandas =
        name != nullptr && (std::strncmp(name, "pandas", 6) == 0 ||
                            std::strncmp(name, "geopandas", 9) == 0);
    Py_DECREF(module);
    return pandas;
}

}  // namespace

std::unique_ptr<GeometryColumn> geometry_column(PyObject *geometries,
                                                bool single)
{
    // Lists, tuples, pandas objects and single geometries skip the Arrow probe; for others the
    // stream export is tried before the array export.
    if (!single && !PyList_Check(geometries) && !PyTuple_Check(geometries) &&
        !from_pandas(geometries)) {
        for (const char *method :
             {"__arrow_c_stream__", "__arrow_c_array__"}) {
            PyObject *export_ = PyObject_GetAttrString(geometries, method);
            // A failed lookup of either method is cleared and the next one tried; with neither,
            // the input falls through to the object path.
            if (export_ == nullptr) {
                PyErr_Clear();
                continue;
            }
            PyObject *exported = PyObject_CallNoArgs(export_);
            Py_DECREF(export_);
            if (exported == nullptr)
                return nullptr;
            auto column = std::make_unique<ArrowColumn>();
            // method[10] is the first letter after __arrow_c_: 's' for __arrow_c_stream__, 'a' for
            // __arrow_c_array__.
            const bool taken = method[10] == 's'
                                   ? column->take_stream(exported)
                                   : column->take_array(exported);
            // On failure the column's destructor releases whatever was taken, including exported,
            // which keep_ now owns.
            if (!taken)
                return nullptr;
            return column;
        }
    }
    PyObject *sequence;
    if (single) {
        // A single geometry is wrapped in a one-item tuple, so it goes through the same
        // classification with single set.
        sequence = PyTuple_Pack(1, geometries);
    } else if (from_pandas(geometries)) {
        // A (Geo)Series: its values, as an object array's items.
        PyObject *values =
            PyObject_CallMethod(geometries, "to_numpy", nullptr);
        if (values == nullptr)
            return nullptr;
        sequence = PySequence_Tuple(values);
        Py_DECREF(values);
    } else if (PyUnicode_Check(geometries) || PyBytes_Check(geometries) ||
               PyDict_Check(geometries)) {
        PyErr_Format(PyExc_TypeError,
                     "geometries must be a sequence of geometries or an Arrow "
                     "array, not '%s': for one geometry, use cover()",
                     Py_TYPE(geometries)->tp_name);
        return nullptr;
    } else if (Py_TYPE(geometries)->tp_iter == nullptr &&
               !PySequence_Check(geometries)) {
        PyErr_Format(PyExc_TypeError,
                     "geometries must be a sequence of geometries or an Arrow "
                     "array, not '%s'",
                     Py_TYPE(geometries)->tp_name);
        return nullptr;
    } else {
        // Any other iterable is copied into a tuple, so the rows stay fixed even if the source
        // changes later.
        sequence = PySequence_Tuple(geometries);
    }
    if (sequence == nullptr)
        return nullptr;
    auto column = std::make_unique<ObjectColumn>();
    const bool taken = column->take(sequence, single);
    // take added its own reference to the tuple, so this one can be dropped whether or not take
    // succeeded.
    Py_DECREF(sequence);
    if (!taken)
        return nullptr;
    return column;
}

}  // namespace quorlin::ufuncs
