// quorlin_numpy: the five computations, and the coordinate test, as NumPy
// ufuncs. Each element's answer is bit for bit the scalar call's; an
// element the scalar call would refuse gives NaN and raises the invalid-
// value floating-point signal, which NumPy reports as its errstate says.
//
// The tables below must live as long as the process: NumPy keeps pointers
// to them. Rows are listed narrow to wide, because NumPy takes the first
// row that every input casts to safely. Tile functions list their float64
// row first for each index type, so their results are float64 unless
// float32 is asked for (dtype=, or float32 out= arrays).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "../binding/exception_state.hpp"
#include "../binding/float_text.hpp"
#include "../columns/row_cover.hpp"
#include "../geodesy/proximity.hpp"
#include "docstrings.hpp"
#include "geometry_input.hpp"
#include "loops.hpp"

namespace quorlin::ufuncs {

namespace {

// Makes the build fail unless the loops' Count type is exactly npy_intp, so the dimensions and
// steps NumPy hands each inner loop can be used as they are, with no conversion.
static_assert(std::is_same_v<Count, npy_intp>);

// Type codes are stored as char because PyUFunc_FromFuncAndData takes its signature table as a
// char array of NumPy type numbers.
constexpr char F = NPY_FLOAT, D = NPY_DOUBLE, B = NPY_BOOL;
constexpr char U32 = NPY_UINT32, I64 = NPY_INT64, U64 = NPY_UINT64;

// ---- valid_coordinates -----------------------------------------------------

PyUFuncGenericFunction valid_coordinates_funcs[] = {
    valid_coordinates_loop<float>, valid_coordinates_loop<double>};
// One row per loop, each row giving the nin inputs and then the nout outputs: (lon, lat) -> bool
// for float32, then the same for float64. The rows follow the order of valid_coordinates_funcs.
char valid_coordinates_types[] = {F, F, B, D, D, B};

// ---- the distances ---------------------------------------------------------

PyUFuncGenericFunction distance_funcs[] = {distance_loop<float, false>,
                                           distance_loop<double, false>};
// Five codes per row (lon1, lat1, lon2, lat2 -> distance) and two rows, so 10 entries. This
// matches ntypes 2 and nin + nout = 5 in UFUNCS.
char distance_types[] = {F, F, F, F, F, D, D, D, D, D};

// These differ from distance_funcs only in the bool template argument. They go with the rows that
// take a fifth input, the radius, so each row here has six codes.
PyUFuncGenericFunction distance_with_radius_funcs[] = {
    distance_loop<float, true>, distance_loop<double, true>};
// Six codes per row (lon1, lat1, lon2, lat2, radius -> distance), two rows, 12 entries.
char distance_with_radius_types[] = {F, F, F, F, F, F, D, D, D, D, D, D};

// ---- the tiles -------------------------------------------------------------

// For each index type (uint32, int64, uint64): the float64 row, then the
// float32 one.
template <class Computation>
PyUFuncGenericFunction tile_funcs[] = {
    tile_loop<std::uint32_t, double, Computation>,
    tile_loop<std::uint32_t, float, Computation>,
    tile_loop<std::int64_t, double, Computation>,
    tile_loop<std::int64_t, float, Computation>,
    tile_loop<std::uint64_t, double, Computation>,
    tile_loop<std::uint64_t, float, Computation>,
};

// Each row is (x, y, z) -> (lon, lat): five codes, six rows, 30 entries. NumPy tries the rows in
// order and takes the first one that every input casts to safely. So int32 indices skip the uint32
// rows, because negatives do not fit, and land on the int64 float64 row. uint8 indices take the
// first row.
char upper_left_types[] = {
    U32, U32, U32, D, D,  //
    U32, U32, U32, F, F,  //
    I64, I64, I64, D, D,  //
    I64, I64, I64, F, F,  //
    U64, U64, U64, D, D,  //
    U64, U64, U64, F, F,
};

// Each row is (x, y, z) -> (west, south, east, north): seven codes per row, 42 entries for the six
// tile loops.
char bounds_types[] = {
    U32, U32, U32, D, D, D, D,  //
    U32, U32, U32, F, F, F, F,  //
    I64, I64, I64, D, D, D, D,  //
    I64, I64, I64, F, F, F, F,  //
    U64, U64, U64, D, D, D, D,  //
    U64, U64, U64, F, F, F, F,
};

// The expansion has the outputs' type.
char expanded_box_types[] = {
    U32, U32, U32, D, D, D, D, D,  //
    U32, U32, U32, F, F, F, F, F,  //
    I64, I64, I64, D, D, D, D, D,  //
    I64, I64, I64, F, F, F, F, F,  //
    U64, U64, U64, D, D, D, D, D,  //
    U64, U64, U64, F, F, F, F, F,
};

// ---- point to tile
// -----------------------------------------------------------

PyUFuncGenericFunction tile_of_funcs[] = {tile_of_loop<float>,
                                          tile_of_loop<double>};
// (lon, lat, z) -> (x, y). The zoom is int64 in both rows, so the float type of the coordinates
// alone picks the row. The tile indices come out as int64 either way.
char tile_of_types[] = {F, F, I64, I64, I64, D, D, I64, I64, I64};

// Every ufunc shares this table of null per-loop data pointers, so each loop receives null as its
// data argument. It has six entries to cover the largest ntypes in UFUNCS (the tile functions),
// and each ufunc reads only its first ntypes entries.
void *no_data[6] = {};

// ---- the table -------------------------------------------------------------

#define REFUSAL_NOTE                                                          \
    "\n\nAn element the scalar function would refuse gives NaN in every "     \
    "output and\nraises the invalid-value floating-point signal (a "          \
    "RuntimeWarning by\ndefault; FloatingPointError under "                   \
    "numpy.errstate(invalid='raise'))."
// COORDINATE_NOTE and TILE_NOTE start with a space because they are pasted by literal
// concatenation straight after a sentence's full stop in the docs below.
#define COORDINATE_NOTE                                                       \
    " Coordinates are degrees,\nlongitude first, narrowed to float32 as "     \
    "the scalar call narrows them;\nfloat32 inputs give float32 results, "    \
    "other inputs float64."
#define TILE_NOTE                                                             \
    " Tile indices are any\nintegers; the results are float64, or float32 "   \
    "with dtype=numpy.float32."

// The arguments for registering one ufunc. ntypes must equal the length of funcs, and types must
// hold ntypes × (nin + nout) codes. For example, wm_bounds has 6 loops × (3 + 4) = 42 codes.
struct UfuncRow {
    // Used as the ufunc's __name__, as its attribute and __all__ entry in the module, and as the
    // key in the dict returned by loops(), which also tests this text to pick each reason.
    const char *name;
    PyUFuncGenericFunction *funcs;
    const char *types;
    // The number of loops, which is also the number of rows in types and the number of no_data
    // entries NumPy reads.
    int ntypes;
    int nin;
    int nout;
    const char *doc;
};

// exec_module registers these in this order, and loops() walks the same table, so its dict gets
// one key per row. The tile entry has no REFUSAL_NOTE because it reports refusal as x = y = -1
// rather than NaN.
const UfuncRow UFUNCS[] = {
    {"great_circle_distance", distance_funcs, distance_types, 2, 4, 1,
     "Great-circle distance in metres between (lon1, lat1) and (lon2, lat2) "
     "on a\nsphere of radius 6371009 m, element by element." COORDINATE_NOTE
         REFUSAL_NOTE},
    {"great_circle_distance_with_radius", distance_with_radius_funcs,
     distance_with_radius_types, 2, 5, 1,
     "Great-circle distance between (lon1, lat1) and (lon2, lat2) on a "
     "sphere of\nthe given radius, in the radius's unit, element by "
     "element." COORDINATE_NOTE REFUSAL_NOTE},
    {"wm_upper_left", tile_funcs<UpperLeft>, upper_left_types, 6, 3, 2,
     "(lon, lat) of the north-west corner of Web Mercator tile (x, y, z), "
     "element\nby element." TILE_NOTE REFUSAL_NOTE},
    {"wm_bounds", tile_funcs<Bounds>, bounds_types, 6, 3, 4,
     "(west, south, east, north) of Web Mercator tile (x, y, z), element by "
     "element;\nthe south and east edges are nudged inwards by 1e-9." TILE_NOTE
         REFUSAL_NOTE},
    {"wm_tile_expanded_bbox", tile_funcs<ExpandedBox>, expanded_box_types, 6,
     4, 4,
     "(west, south, east, north) of the spherical cap about tile (x, y, z)'s "
     "centre\nthat reaches its corners and then expansion_meters further, "
     "element by\nelement; expansion_meters must be >= 0." TILE_NOTE
         REFUSAL_NOTE},
    {"valid_coordinates", valid_coordinates_funcs, valid_coordinates_types, 2,
     2, 1,
     "True where -180 < lon < 180 and -90 < lat < 90 after narrowing to "
     "float32: the\nscalar functions' acceptance test, for building a mask "
     "first. NaN is\ninvalid."},
    {"tile", tile_of_funcs, tile_of_types, 2, 3, 2,
     "(x, y) of the tile at zoom z that holds the point (lon, lat), element "
     "by\nelement, exact against the float32 edges of wm_bounds: a tile owns "
     "its west\nand north edges. Coordinates are narrowed to float32 first; "
     "x and y are\nint64. A longitude outside [-180, 180], a latitude past "
     "the map's edge\n(about 85.0511), NaN or a zoom outside 0..32 gives "
     "x = y = -1 and raises the\ninvalid-value floating-point signal (a "
     "RuntimeWarning by default)."},
};

// The message of the ImportError raised when importing numpy itself fails with an ImportError. The
// original error becomes its cause.
constexpr const char NUMPY_MISSING[] =
    "quorlin_numpy needs NumPy 1.25 or newer: pip install 'quorlin[numpy]'";

// The pending ImportError becomes the cause of one that names the extra.
void explain_missing_numpy()
{
    // Requires a pending exception. It is normalized into an instance before use, because
    // PyException_SetTraceback and PyException_SetCause work on exception objects, not on the
    // separate type, value and traceback.
    PyObject *type, *cause, *traceback;
    fetch_exception(&type, &cause, &traceback);
    normalize_exception(&type, &cause, &traceback);
    if (traceback != nullptr)
        PyException_SetTraceback(cause, traceback);
    // Only the instance is kept as the cause: its traceback was attached above, so the fetched
    // type and traceback references can go.
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    PyErr_SetString(PyExc_ImportError, NUMPY_MISSING);
    // The new ImportError is fetched back and normalized for the same reason, so that there is an
    // instance to hang the cause on before it is raised again.
    PyObject *value;
    fetch_exception(&type, &value, &traceback);
    normalize_exception(&type, &value, &traceback);
    PyException_SetCause(value, cause);  // steals `cause`
    restore_exception(type, value, traceback);
}

// Only an ImportError from numpy is rewritten; any other error raised while importing NumPy passes
// through unchanged. The C API tables must be loaded before any PyArray_ or PyUFunc_ call, which
// is why exec_module calls this first.
int import_numpy()
{
    PyObject *numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_ImportError))
            explain_missing_numpy();
        return -1;
    }
    // Only the side effect of importing mattered, so the module reference is dropped at once.
    Py_DECREF(numpy);
    if (PyArray_ImportNumPyAPI() < 0 || PyUFunc_ImportUFuncAPI() < 0)
        return -1;
    return 0;
}

// Builds one ufunc from its row, sets its __module__, appends its name to `all` and adds it to the
// module. Returns -1 with an exception set at the first failure.
int add_ufunc(PyObject *module, PyObject *all, const UfuncRow &row)
{
    // The shared no_data table and the row's arrays are passed as they are. PyUFunc_None gives the
    // ufunc no identity value.
    PyObject *ufunc = PyUFunc_FromFuncAndData(
        row.funcs, no_data, const_cast<char *>(row.types), row.ntypes, row.nin,
        row.nout, PyUFunc_None, row.name, row.doc, 0);
    if (ufunc == nullptr)
        return -1;
    // pickle finds a ufunc by __module__ and __name__. __module__ is
    // writable from NumPy 2.2 on; before that, pickle finds the name by
    // searching the imported modules, which works as well.
    PyObject *module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) {
        Py_DECREF(ufunc);
        return -1;
    }
    int set = PyObject_SetAttrString(ufunc, "__module__", module_name);
    Py_DECREF(module_name);
    // Only an AttributeError, the older NumPy case above, is cleared and ignored. Any other
    // failure to set __module__ aborts the import.
    if (set < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            Py_DECREF(ufunc);
            return -1;
        }
        PyErr_Clear();
    }
    PyObject *name = PyUnicode_FromString(row.name);
    // The chain stops at the first failure. PyModule_AddObjectRef takes its own reference, so the
    // ufunc's reference is released below whether it succeeded or not. On failure the name may
    // already be in `all`, but exec_module then discards that list.
    int failed = name == nullptr || PyList_Append(all, name) < 0 ||
                 PyModule_AddObjectRef(module, row.name, ufunc) < 0;
    Py_XDECREF(name);
    Py_DECREF(ufunc);
    return failed ? -1 : 0;
}

// ---- the cover of a box, as arrays
// ---------------------------------------------

bool read_zoom(PyObject *argument, std::uint32_t &zoom);

// Parses a box and zoom, narrows the box to float32, checks and splits it, and counts its cover
// against max_tiles. It then returns (xs, ys) int64 arrays listing every tile, row by row from
// y_min and west to east within each row.
PyObject *tiles(PyObject *, PyObject *args, PyObject *kwargs)
{
    // These match the format "ddddO|L": four required floats, the zoom as any object (checked by
    // read_zoom), then an optional long long max_tiles that defaults to 100000000 below.
    static const char *keywords[] = {"west", "south",     "east", "north",
                                     "zoom", "max_tiles", nullptr};
    double west, south, east, north;
    PyObject *zoom_argument;
    long long max_tiles = 100000000;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "ddddO|L:tiles", const_cast<char **>(keywords),
            &west, &south, &east, &north, &zoom_argument, &max_tiles))
        return nullptr;
    std::uint32_t zoom;
    // read_zoom is declared ahead of this function for this call and defined further down.
    if (!read_zoom(zoom_argument, zoom))
        return nullptr;
    // Narrowed as the scalar calls narrow them.
    const BoxCheck check =
        split_box(static_cast<float>(west), static_cast<float>(south),
                  static_cast<float>(east), static_cast<float>(north));
    // A box that fails the check is reported as a ValueError. The message comes from
    // box_problem_message, with numbers formatted by float_text.
    if (check.problem != BoxProblem::none) {
        PyErr_SetString(PyExc_ValueError,
                        box_problem_message(check, float_text).c_str());
        return nullptr;
    }
    // cover writes its rectangles here and returns how many it wrote; the array has room for two.
    Rectangle rectangles[2];
    const int count = cover(check.parts, zoom, rectangles);
    // 128-bit, because one rectangle can hold 2^32 columns × 2^32 rows = 2^64 tiles at zoom 32,
    // which is one more than a uint64 can hold. A sum of two counts needs the room too.
    unsigned __int128 total = 0;
    for (int i = 0; i < count; ++i)
        total += rectangles[i].range.count();
    // A negative max_tiles is treated as 0, so any cover with at least one tile is refused, while
    // an empty cover still passes.
    if (total >
        static_cast<unsigned __int128>(max_tiles < 0 ? 0 : max_tiles)) {
        // The whole map at zoom 32 is 2^64 tiles: said in words.
        const std::string tiles =
            total >> 64 ? std::string("2**64")
                        : std::to_string(static_cast<std::uint64_t>(total));
        PyErr_Format(PyExc_ValueError,
                     "the cover has %s tiles, more than max_tiles=%lld: count "
                     "them first with quorlin_tiles.count_tiles, or raise "
                     "max_tiles",
                     tiles.c_str(), max_tiles);
        return nullptr;
    }
    // total has passed the max_tiles check, so it is at most max_tiles.
    npy_intp size = static_cast<npy_intp>(total);
    PyObject *xs = PyArray_SimpleNew(1, &size, NPY_INT64);
    // ys is allocated only if xs was, so the single null test below catches either failure.
    PyObject *ys =
        xs != nullptr ? PyArray_SimpleNew(1, &size, NPY_INT64) : nullptr;
    if (ys == nullptr) {
        Py_XDECREF(xs);
        return nullptr;
    }
    auto *x = static_cast<std::int64_t *>(
        PyArray_DATA(reinterpret_cast<PyArrayObject *>(xs)));
    auto *y = static_cast<std::int64_t *>(
        PyArray_DATA(reinterpret_cast<PyArrayObject *>(ys)));
    // The fill runs without the GIL because the new arrays are not yet visible to any other Python
    // code and the loop only writes raw memory. For example, x 3..4 and y 7..8 gives (3,7), (4,7),
    // (3,8), (4,8).
    Py_BEGIN_ALLOW_THREADS for (int i = 0; i < count; ++i)
    {
        const TileRange &range = rectangles[i].range;
        for (std::int64_t row = range.y_min; row <= range.y_max; ++row)
            for (std::int64_t column = range.x_min; column <= range.x_max;
                 ++column) {
                *x++ = column;
                *y++ = row;
            }
    }
    // "N" hands both new array references to the tuple instead of adding a reference.
    Py_END_ALLOW_THREADS return Py_BuildValue("(NN)", xs, ys);
}

// Which inner loop each ufunc runs, and why: a dict of name to a sentence.
PyObject *loops(PyObject *, PyObject *)
{
    // One reason string per ufunc. Both distance ufuncs share choice.reason, the point-to-tile
    // ufunc uses point_reason, the other tile ufuncs use tile_reason, and valid_coordinates gets a
    // fixed sentence.
    const kernels::Choice &choice = kernels::active();
    PyObject *result = PyDict_New();
    if (result == nullptr)
        return nullptr;
    for (const UfuncRow &row : UFUNCS) {
        // 21 is the length of "great_circle_distance", so this prefix test matches both that name
        // and "great_circle_distance_with_radius".
        const bool distance =
            std::strncmp(row.name, "great_circle_distance", 21) == 0;
        const bool point = std::strcmp(row.name, "tile") == 0;
        const bool has_kernel =
            std::strcmp(row.name, "valid_coordinates") != 0;
        PyObject *reason = PyUnicode_FromString(
            distance     ? choice.reason
            : point      ? choice.point_reason
            : has_kernel ? choice.tile_reason
                         : "scalar loop: no vector kernel for this function");
        // PyDict_SetItemString adds its own reference, so the string is released afterwards. On
        // any failure the half-built dict is dropped and null is returned with the error set.
        if (reason == nullptr ||
            PyDict_SetItemString(result, row.name, reason) < 0) {
            Py_XDECREF(reason);
            Py_DECREF(result);
            return nullptr;
        }
        Py_DECREF(reason);
    }
    return result;
}

// ---- covers of geometries, as arrays
// -------------------------------------------

// A zoom as quorlin_tiles reads one: an int from 0 to 32.
bool read_zoom(PyObject *argument, std::uint32_t &zoom)
{
    // PyIndex_Check comes first so that a float such as 3.0 is refused with a TypeError naming its
    // type. Python's bool has __index__, so True reads as zoom 1.
    if (!PyIndex_Check(argument)) {
        PyErr_Format(PyExc_TypeError, "zoom must be an int, not '%s'",
                     Py_TYPE(argument)->tp_name);
        return false;
    }
    PyObject *index = PyNumber_Index(argument);
    if (index == nullptr)
        return false;
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index, &overflow);
    // -1 is a legitimate zoom value, so it signals an error only when an exception is actually
    // pending.
    if (value == -1 && overflow == 0 && PyErr_Occurred()) {
        Py_DECREF(index);
        return false;
    }
    // A value too large even for long long (overflow != 0) gets the same ValueError as one outside
    // 0..MAX_ZOOM. %S prints the integer as given.
    if (overflow != 0 || value < 0 || value > MAX_ZOOM) {
        PyErr_Format(PyExc_ValueError,
                     "zoom must be a zoom from 0 to 32, not %S", index);
        Py_DECREF(index);
        return false;
    }
    Py_DECREF(index);
    zoom = static_cast<std::uint32_t>(value);
    return true;
}

// Reads an integer of at least `least` into `value`. There is no PyIndex_Check, so PyNumber_Index
// itself raises the TypeError for non-integers.
bool read_count(PyObject *argument, const char *name, long long least,
                long long &value)
{
    PyObject *index = PyNumber_Index(argument);
    if (index == nullptr)
        return false;
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (value == -1 && overflow == 0 && PyErr_Occurred()) {
        Py_DECREF(index);
        return false;
    }
    // An integer above the long long range is clamped to LLONG_MAX, so a huge limit acts as the
    // largest limit rather than an error. Since LLONG_MAX is never below `least`, the test below
    // then passes.
    if (overflow > 0)
        value = LLONG_MAX;
    // An integer below the long long range, or below `least`, raises a ValueError. For example,
    // least 0 and -5 give "max_tiles must be 0 or more, not -5".
    if (overflow < 0 || value < least) {
        PyErr_Format(PyExc_ValueError, "%s must be %lld or more, not %S", name,
                     least, index);
        Py_DECREF(index);
        return false;
    }
    Py_DECREF(index);
    return true;
}

// A new uninitialized 1-D int64 array of `size` elements, or null with the error set. Its elements
// must all be written before it reaches Python.
PyObject *int64_array(npy_intp size)
{
    return PyArray_SimpleNew(1, &size, NPY_INT64);
}

// The raw element pointer. Writing through it in order assumes the contiguous layout that
// int64_array creates.
std::int64_t *int64_data(PyObject *array)
{
    return static_cast<std::int64_t *>(
        PyArray_DATA(reinterpret_cast<PyArrayObject *>(array)));
}

// The covers of a column: (rows, xs, ys), or (xs, ys) for one geometry.
PyObject *covers(PyObject *geometries, std::uint32_t zoom, long long max_tiles,
                 unsigned threads, bool single)
{
    // A negative max_tiles becomes a limit of 0 tiles. Only cover lets one through, since it reads
    // max_tiles with least LLONG_MIN. For example, max_tiles=-3 allows nothing.
    const auto limit = static_cast<std::uint64_t>(std::max(0LL, max_tiles));
    // The geometries are read from Python objects here, while the GIL is still held, so the cover
    // below can run without it.
    std::unique_ptr<GeometryColumn> column =
        geometry_column(geometries, single);
    if (column == nullptr)
        return nullptr;
    columns::RowCover result;
    // bad_alloc is caught inside the GIL-free block because an exception leaving it would skip
    // Py_END_ALLOW_THREADS and leave the thread state released.
    Py_BEGIN_ALLOW_THREADS
    try {
        result = columns::cover_rows(*column, zoom, limit, threads);
    } catch (const std::bad_alloc &) {
        result.status = columns::RowCover::Status::no_memory;
    }
    Py_END_ALLOW_THREADS using Status = columns::RowCover::Status;
    const char *what = single ? "the cover has" : "the covers have";
    // Each failure status becomes a Python error. For a column, the row index is put in front of
    // the message so the bad geometry can be found.
    switch (result.status) {
    case Status::bad_row: {
        PyObject *type =
            result.error.type_error ? PyExc_TypeError : PyExc_ValueError;
        if (single)
            PyErr_SetString(type, result.error.message.c_str());
        else
            PyErr_Format(type, "row %lld: %s",
                         static_cast<long long>(result.bad_row),
                         result.error.message.c_str());
        return nullptr;
    }
    case Status::no_memory:
        return PyErr_NoMemory();
    case Status::too_many:
        // tiles == 0 means no count came back with the refusal, so the message states only the
        // limit.
        if (result.tiles == 0)
            PyErr_Format(PyExc_ValueError,
                         "%s more than max_tiles=%lld tiles: raise max_tiles",
                         what, max_tiles);
        else
            PyErr_Format(PyExc_ValueError,
                         "%s %llu tiles, more than max_tiles=%lld: raise "
                         "max_tiles",
                         what, static_cast<unsigned long long>(result.tiles),
                         max_tiles);
        return nullptr;
    case Status::done:
        break;
    }
    // The arrays are built only once the status is done. The cover of one geometry has no rows
    // array, and each array is allocated only if the previous one was.
    const auto size = static_cast<npy_intp>(result.tiles);
    PyObject *rows = single ? nullptr : int64_array(size);
    PyObject *xs = single || rows != nullptr ? int64_array(size) : nullptr;
    PyObject *ys = xs != nullptr ? int64_array(size) : nullptr;
    if (ys == nullptr) {
        Py_XDECREF(rows);
        Py_XDECREF(xs);
        return nullptr;
    }
    std::int64_t *row_data = rows != nullptr ? int64_data(rows) : nullptr;
    std::int64_t *x_data = int64_data(xs), *y_data = int64_data(ys);
    // The arrays are filled on `threads` threads without the GIL, for the same reason as in tiles.
    Py_BEGIN_ALLOW_THREADS columns::write_tiles(result, row_data, x_data,
                                                y_data, threads);
    Py_END_ALLOW_THREADS column
        .reset();  // releases references: the GIL is held again
    // One geometry gives (xs, ys) and a column gives (rows, xs, ys), all new references handed
    // over with "N".
    if (single)
        return Py_BuildValue("(NN)", xs, ys);
    return Py_BuildValue("(NNN)", rows, xs, ys);
}

// Reads a column's arguments: max_tiles and threads are keyword-only, per "$". max_tiles must be 0
// or more here. threads=None uses usable_cores.
PyObject *cover_many(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"geometries", "zoom", "max_tiles",
                                     "threads", nullptr};
    PyObject *geometries, *zoom_argument, *threads_argument = Py_None;
    PyObject *max_argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OO|$OO:cover_many", const_cast<char **>(keywords),
            &geometries, &zoom_argument, &max_argument, &threads_argument))
        return nullptr;
    std::uint32_t zoom;
    long long max_tiles = 100000000, threads = 0;
    if (!read_zoom(zoom_argument, zoom) ||
        (max_argument != nullptr &&
         !read_count(max_argument, "max_tiles", 0, max_tiles)) ||
        (threads_argument != Py_None &&
         !read_count(threads_argument, "threads", 1, threads)))
        return nullptr;
    // An explicit thread count is at least 1, from read_count, and at most 1024. For example,
    // threads=5000 runs 1024.
    const unsigned cores =
        threads_argument == Py_None
            ? columns::usable_cores()
            : static_cast<unsigned>(std::min<long long>(threads, 1024));
    return covers(geometries, zoom, max_tiles, cores, false);
}

// Reads one geometry, with max_tiles allowed positionally and any integer accepted (see covers),
// then covers it on one thread.
PyObject *cover(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"geometry", "zoom", "max_tiles", nullptr};
    PyObject *geometry, *zoom_argument, *max_argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|O:cover",
                                     const_cast<char **>(keywords), &geometry,
                                     &zoom_argument, &max_argument))
        return nullptr;
    std::uint32_t zoom;
    long long max_tiles = 100000000;
    if (!read_zoom(zoom_argument, zoom) ||
        (max_argument != nullptr &&
         !read_count(max_argument, "max_tiles", LLONG_MIN, max_tiles)))
        return nullptr;
    return covers(geometry, zoom, max_tiles, 1, true);
}

// Declared ahead because join_result, defined first, calls it.
PyObject *join_arrays(const char *name, const proximity::Join *join,
                      proximity::Join::Status status, unsigned threads);

// ---- proximity joins
// ------------------------------------------------------------

// A coordinate argument as a 1-D float64 array (a new reference), or null.
PyArrayObject *coordinate_array(PyObject *argument, const char *name)
{
    // The argument is converted to aligned, C-contiguous float64, which may be a copy, so
    // PyArray_DATA can be read as a plain double array.
    auto *array = reinterpret_cast<PyArrayObject *>(
        PyArray_FROMANY(argument, NPY_DOUBLE, 0, 0, NPY_ARRAY_IN_ARRAY));
    if (array == nullptr)
        return nullptr;
    // Only 1-D is accepted: a bare number becomes a 0-D array and is refused as "not 0-D".
    if (PyArray_NDIM(array) != 1) {
        PyErr_Format(PyExc_ValueError, "%s must be a 1-D array, not %d-D",
                     name, PyArray_NDIM(array));
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

// Two point sets from four arguments; the arrays are kept in `held`.
bool point_sets(PyObject *const arguments[4], PyArrayObject *held[4],
                proximity::PointSet &left, proximity::PointSet &right)
{
    // Names in argument order, used in error messages. On failure, the arrays already converted
    // stay in `held` for the caller to release, so every path here leaves ownership with the
    // caller.
    static const char *const names[4] = {"lon1", "lat1", "lon2", "lat2"};
    for (int k = 0; k < 4; ++k)
        if ((held[k] = coordinate_array(arguments[k], names[k])) == nullptr)
            return false;
    // Each set's longitudes and latitudes must match in length; the two sets may differ from each
    // other.
    for (int set = 0; set < 2; ++set) {
        const npy_intp a = PyArray_DIM(held[2 * set], 0);
        const npy_intp b = PyArray_DIM(held[2 * set + 1], 0);
        if (a != b) {
            PyErr_Format(PyExc_ValueError,
                         "%s and %s must have the same length, not %zd and "
                         "%zd",
                         names[2 * set], names[2 * set + 1], a, b);
            return false;
        }
    }
    auto data = [&](int k) {
        return static_cast<const double *>(PyArray_DATA(held[k]));
    };
    // The point sets borrow pointers into the held arrays, so those arrays must outlive the join
    // and the writing of its results.
    left = {data(0), data(1), PyArray_DIM(held[0], 0)};
    right = {data(2), data(3), PyArray_DIM(held[2], 0)};
    return true;
}

// A distance in metres: a number >= 0 (infinity allowed).
bool read_metres(PyObject *argument, const char *name, double &value)
{
    // PyFloat_AsDouble returns -1.0 on error, but -1.0 is also a real value, so an error is
    // assumed only when one is pending.
    value = PyFloat_AsDouble(argument);
    if (value == -1.0 && PyErr_Occurred())
        return false;
    // Written as !(value >= 0) so that NaN fails along with negatives, while +infinity passes. If
    // the repr fails, its error is left pending instead.
    if (!(value >= 0.0)) {
        PyObject *text = PyObject_Repr(argument);
        if (text != nullptr) {
            PyErr_Format(PyExc_ValueError,
                         "%s must be a number of metres >= 0, not %S", name,
                         text);
            Py_DECREF(text);
        }
        return false;
    }
    return true;
}

// `good` reports whether reading succeeded. When it is false the returned count is meaningless and
// the caller must not use it. None means usable_cores.
unsigned read_threads(PyObject *argument, bool &good)
{
    good = true;
    if (argument == Py_None)
        return columns::usable_cores();
    long long threads = 0;
    good = read_count(argument, "threads", 1, threads);
    return static_cast<unsigned>(std::min<long long>(threads, 1024));
}

// Runs the join without the GIL and returns (i, j, distance).
template <class Run>
PyObject *join_result(const char *name, PyObject *const arguments[4],
                      unsigned threads, Run run)
{
    // `held` starts all null so the release loop below can run whatever point_sets managed to
    // convert. status starts as no_memory, which is what is reported if make_unique throws before
    // run can set it.
    PyArrayObject *held[4] = {};
    PyObject *result = nullptr;
    proximity::PointSet left{}, right{};
    if (point_sets(arguments, held, left, right)) {
        std::unique_ptr<proximity::Join> join;
        auto status = proximity::Join::Status::no_memory;
        Py_BEGIN_ALLOW_THREADS
        try {
            join = std::make_unique<proximity::Join>(left, right);
            status = run(*join);
        } catch (const std::bad_alloc &) {
            status = proximity::Join::Status::no_memory;
        }
        // join_arrays runs with the GIL held again. The Join is still alive here and is freed when
        // `join` goes out of scope after its results are copied out.
        Py_END_ALLOW_THREADS result =
            join_arrays(name, join.get(), status, threads);
    }
    for (PyArrayObject *array : held)
        Py_XDECREF(array);
    return result;
}

// NumPy's invalid-value signal for `name`, as np.errstate says: ignored,
// a RuntimeWarning, FloatingPointError, printed, or handed to the
// errcall. -1 with an exception set where it is one.
int invalid_value_signal(const char *name)
{
    // Asks numpy.geterr() for the "invalid" mode. PyDict_GetItemString returns a borrowed
    // reference, so only `modes` is released.
    PyObject *numpy = PyImport_ImportModule("numpy");
    if (numpy == nullptr)
        return -1;
    PyObject *modes = PyObject_CallMethod(numpy, "geterr", nullptr);
    PyObject *mode =
        modes != nullptr ? PyDict_GetItemString(modes, "invalid") : nullptr;
    const char *text = mode != nullptr && PyUnicode_Check(mode)
                           ? PyUnicode_AsUTF8(mode)
                           : nullptr;
    int status = 0;
    char message[96];
    // 96 bytes leave room for the fixed text and a short name such as "within" or "nearest";
    // snprintf truncates anything longer.
    std::snprintf(message, sizeof message, "invalid value encountered in %s",
                  name);
    // With no usable mode text, the result is -1 if geterr or the UTF-8 conversion left an error
    // pending, and otherwise 0 with nothing reported.
    if (text == nullptr) {
        status = PyErr_Occurred() ? -1 : 0;
    } else if (std::strcmp(text, "raise") == 0) {
        PyErr_SetString(PyExc_FloatingPointError, message);
        status = -1;
    } else if (std::strcmp(text, "print") == 0) {
        PySys_WriteStderr("Warning: %s\n", message);
    } else if (std::strcmp(text, "call") == 0 ||
               std::strcmp(text, "log") == 0) {
        // "call" passes ("invalid", NPY_FPE_INVALID) to the errcall object, and "log" calls its
        // write method with the message. With no errcall set (None), nothing happens and the
        // status is 0.
        PyObject *call = PyObject_CallMethod(numpy, "geterrcall", nullptr);
        PyObject *outcome = nullptr;
        if (call != nullptr && call != Py_None)
            outcome = std::strcmp(text, "call") == 0
                          ? PyObject_CallFunction(call, "si", "invalid",
                                                  NPY_FPE_INVALID)
                          : PyObject_CallMethod(call, "write", "s", message);
        status = call == nullptr || (call != Py_None && outcome == nullptr)
                     ? -1
                     : 0;
        Py_XDECREF(outcome);
        Py_XDECREF(call);
    } else if (std::strcmp(text, "ignore") != 0) {
        // Any other mode besides "ignore" issues a RuntimeWarning. It returns -1 when the warnings
        // filter turns that warning into an error.
        status = PyErr_WarnEx(PyExc_RuntimeWarning, message, 1);
    }
    Py_XDECREF(modes);
    Py_DECREF(numpy);
    return status;
}

PyObject *join_arrays(const char *name, const proximity::Join *join,
                      proximity::Join::Status status, unsigned threads)
{
    using Status = proximity::Join::Status;
    // join is null only when constructing it ran out of memory.
    if (status == Status::no_memory || join == nullptr)
        return PyErr_NoMemory();
    // Returns null with no exception pending; within tells this case apart by checking
    // PyErr_Occurred.
    if (status == Status::too_many)
        return nullptr;  // the caller says how many were allowed
    // Refused points take part in nothing, and raise NumPy's invalid-value
    // signal as the ufuncs do (a warning, or an error under errstate).
    if (join->refused() && invalid_value_signal(name) < 0)
        return nullptr;
    // One entry per pair in each of the three arrays, which are written below without the GIL on
    // `threads` threads.
    const auto size = static_cast<npy_intp>(join->pairs());
    PyObject *i = int64_array(size);
    PyObject *j = i != nullptr ? int64_array(size) : nullptr;
    PyObject *distance =
        j != nullptr ? PyArray_SimpleNew(1, &size, NPY_DOUBLE) : nullptr;
    if (distance == nullptr) {
        Py_XDECREF(i);
        Py_XDECREF(j);
        return nullptr;
    }
    std::int64_t *i_data = int64_data(i), *j_data = int64_data(j);
    auto *d_data = static_cast<double *>(
        PyArray_DATA(reinterpret_cast<PyArrayObject *>(distance)));
    Py_BEGIN_ALLOW_THREADS join->write(i_data, j_data, d_data, threads);
    Py_END_ALLOW_THREADS return Py_BuildValue("(NNN)", i, j, distance);
}

// Reads four coordinate arrays and a required meters value; threads and max_pairs are
// keyword-only. Arguments are checked in this order: meters, then threads, then max_pairs.
// max_pairs must be 0 or more.
PyObject *within(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"lon1",      "lat1",   "lon2",
                                     "lat2",      "meters", "threads",
                                     "max_pairs", nullptr};
    PyObject *arguments[4], *meters_argument, *threads_argument = Py_None;
    PyObject *max_argument = nullptr;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OOOOO|$OO:within", const_cast<char **>(keywords),
            &arguments[0], &arguments[1], &arguments[2], &arguments[3],
            &meters_argument, &threads_argument, &max_argument))
        return nullptr;
    double meters;
    long long max_pairs = 100000000;
    bool good;
    if (!read_metres(meters_argument, "meters", meters))
        return nullptr;
    const unsigned threads = read_threads(threads_argument, good);
    if (!good || (max_argument != nullptr &&
                  !read_count(max_argument, "max_pairs", 0, max_pairs)))
        return nullptr;
    PyObject *result =
        join_result("within", arguments, threads, [&](proximity::Join &join) {
            return join.within(meters, static_cast<std::uint64_t>(max_pairs),
                               threads);
        });
    // Null with no exception set can come only from the too_many status, so this is where the
    // max_pairs limit is named.
    if (result == nullptr && !PyErr_Occurred())
        PyErr_Format(PyExc_ValueError,
                     "the join has more than max_pairs=%lld pairs: raise "
                     "max_pairs, or join in parts",
                     max_pairs);
    return result;
}

// k may be given positionally and defaults to 1, with a minimum of 1. max_meters and threads are
// keyword-only.
PyObject *nearest(PyObject *, PyObject *args, PyObject *kwargs)
{
    static const char *keywords[] = {"lon1", "lat1",       "lon2",    "lat2",
                                     "k",    "max_meters", "threads", nullptr};
    PyObject *arguments[4], *k_argument = nullptr;
    PyObject *max_argument = nullptr, *threads_argument = Py_None;
    if (!PyArg_ParseTupleAndKeywords(
            args, kwargs, "OOOO|O$OO:nearest", const_cast<char **>(keywords),
            &arguments[0], &arguments[1], &arguments[2], &arguments[3],
            &k_argument, &max_argument, &threads_argument))
        return nullptr;
    long long k = 1;
    // max_meters defaults to infinity, and passing None keeps that default, meaning no distance
    // limit.
    double max_meters = HUGE_VAL;
    bool good;
    if ((k_argument != nullptr && !read_count(k_argument, "k", 1, k)) ||
        (max_argument != nullptr && max_argument != Py_None &&
         !read_metres(max_argument, "max_meters", max_meters)))
        return nullptr;
    const unsigned threads = read_threads(threads_argument, good);
    if (!good)
        return nullptr;
    return join_result("nearest", arguments, threads,
                       [&](proximity::Join &join) {
                           return join.nearest(k, max_meters, threads);
                       });
}

// The keyword functions take three parameters, so they are cast through a generic function pointer
// type to PyCFunction. METH_KEYWORDS makes Python call them with the kwargs argument. The all-null
// entry ends the table.
PyMethodDef functions[] = {
    {"loops", loops, METH_NOARGS, docs::LOOPS},
    {"tiles",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(tiles)),
     METH_VARARGS | METH_KEYWORDS, docs::TILES},
    {"cover",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cover)),
     METH_VARARGS | METH_KEYWORDS, docs::COVER},
    {"cover_many",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cover_many)),
     METH_VARARGS | METH_KEYWORDS, docs::COVER_MANY},
    {"within",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(within)),
     METH_VARARGS | METH_KEYWORDS, docs::WITHIN},
    {"nearest",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(nearest)),
     METH_VARARGS | METH_KEYWORDS, docs::NEAREST},
    {nullptr, nullptr, 0, nullptr},
};

// NumPy's C API must be loaded before add_ufunc can call PyUFunc_FromFuncAndData. After the
// ufuncs, the five array functions join __all__; loops is not listed. Any failure returns -1,
// which fails the import.
int exec_module(PyObject *module)
{
    if (import_numpy() < 0)
        return -1;
    kernels::active();  // the choice of loops, made once at import
    PyObject *all = PyList_New(0);
    if (all == nullptr)
        return -1;
    for (const UfuncRow &row : UFUNCS) {
        if (add_ufunc(module, all, row) < 0) {
            Py_DECREF(all);
            return -1;
        }
    }
    for (const char *function :
         {"tiles", "cover", "cover_many", "within", "nearest"}) {
        PyObject *name = PyUnicode_FromString(function);
        if (name == nullptr || PyList_Append(all, name) < 0) {
            Py_XDECREF(name);
            Py_DECREF(all);
            return -1;
        }
        Py_DECREF(name);
    }
    // PyModule_AddObjectRef takes its own reference, so the list's reference is released either
    // way and the result is returned as is.
    int added = PyModule_AddObjectRef(module, "__all__", all);
    Py_DECREF(all);
    return added;
}

// The exec slot runs exec_module when the module is created under multi-phase initialization.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // NumPy itself cannot be loaded into a second interpreter.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#ifdef Py_GIL_DISABLED
    // The module keeps no state; the loops touch no Python object.
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// A state size of 0 means the module keeps no per-module memory.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quorlin_numpy",
    "quorlin's computations as NumPy ufuncs: great-circle distances and Web\n"
    "Mercator tile geometry over whole arrays, bit for bit the scalar "
    "answers.",
    0,
    functions,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace quorlin::ufuncs

// Returns the definition for multi-phase initialization; Python then creates the module and runs
// exec_module through the slot.
PyMODINIT_FUNC PyInit_quorlin_numpy(void)
{
    return PyModuleDef_Init(&quorlin::ufuncs::module_definition);
}
