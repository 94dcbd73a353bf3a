// _vizorel, the compiled half of the vizorel package: loupes over numpy arrays and the tracker
// of `kvhost track`. The package's Python half (vizorel/__init__.py) holds the public calls,
// their keywords and documentation; this file turns arrays into sample views, lets go of the
// interpreter's lock while the engine and the tracker work, and turns refusals into
// exceptions.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kvhost/engine/preset.h"
#include "kvhost/python/loupe.h"
#include "kvhost/track/track_job.h"
#include "kvhost/track/track_keys.h"

namespace py = pybind11;

namespace kvhost::python {
namespace {

// A Python error raised inside a callback while the lock was let go: it is put back as the
// thread's pending error and raised again once the call holds the lock.
constexpr const char* PendingPythonError = "\x01";

// Turns a refusal line into ValueError, unless it is the marker for an error already pending on
// this thread, which is then raised with its own type and traceback. The marker is recognised by
// comparing the whole string, so the layers between must pass it on unchanged. The caller must
// hold the interpreter's lock.
[[noreturn]] void Refuse(const std::string& line) {
  if (line == PendingPythonError) throw py::error_already_set();
  throw py::value_error(line);
}

// error_already_set takes over whatever error is pending, so the OSError has to be set before it
// is constructed.
[[noreturn]] void RaiseOsError(const std::string& line) {
  PyErr_SetString(PyExc_OSError, line.c_str());
  throw py::error_already_set();
}

std::optional<SampleType> TypeOf(const py::dtype& d) {
  // Samples are read in native order, so big-endian ones are turned away here; kind and size alone
  // would let a big-endian uint16 pass as U16.
  if (d.byteorder() == '>') return std::nullopt;
  const char kind = d.kind();
  const auto size = d.itemsize();
  if (kind == 'u' && size == 1) return SampleType::U8;
  if (kind == 'u' && size == 2) return SampleType::U16;
  if (kind == 'f' && size == 4) return SampleType::F32;
  if (kind == 'f' && size == 8) return SampleType::F64;
  // Signed integers, booleans and half floats end up here: int16 has kind 'i', and float16 has
  // kind 'f' but size 2.
  return std::nullopt;
}

// Gives numpy's own spelling, such as "float32", or ">u2" for big-endian uint16, so a message
// shows the byte order when that is the trouble.
std::string DtypeText(const py::dtype& d) {
  return py::str(static_cast<py::handle>(d)).cast<std::string>();
}

// Joins the dimensions for messages and for the size comparison in RenderArray: shape (1080, 1920,
// 3) gives "1080x1920x3". An array without dimensions would give an empty text, hence "a scalar".
std::string ShapeText(const py::array& a) {
  std::string text;
  for (py::ssize_t i = 0; i < a.ndim(); ++i) text += (i ? "x" : "") + std::to_string(a.shape(i));
  return text.empty() ? std::string("a scalar") : text;
}

// Checks an array and describes its memory without copying. The view holds no reference, so the
// caller must keep the array alive while the view is in use. `what` names the array in the error
// text.
SampleArray ViewOf(const py::array& a, bool bgr, const char* what) {
  const std::optional<SampleType> type = TypeOf(a.dtype());
  if (!type)
    throw py::value_error(std::string(what) + " has samples of " + DtypeText(a.dtype()) +
                          "; expected uint8, uint16, float32 or float64 (native byte order)");
  if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4))
    throw py::value_error(std::string(what) + " is " + ShapeText(a) +
                          "; expected height x width x 3 or 4 (RGB or RGBA, or with bgr=True "
                          "BGR or BGRA)");
  SampleArray v;
  // The const is cast away because one view type serves input and output; RenderArray checks that
  // a caller's `out` is writeable before it is viewed.
  v.data = static_cast<uint8_t*>(const_cast<void*>(a.data()));
  v.type = *type;
  // Clamping keeps a huge dimension huge: 4294967297 narrowed to 32 bits would become 1 and slip
  // past the frame size check in Loupe::Render.
  v.height = static_cast<int32_t>(std::min<py::ssize_t>(a.shape(0), INT32_MAX));
  v.width = static_cast<int32_t>(std::min<py::ssize_t>(a.shape(1), INT32_MAX));
  v.channels = static_cast<int32_t>(a.shape(2));
  // Strides are in bytes and may be negative or have gaps, so slices and flipped arrays work
  // without a copy as long as pixels are addressed through them.
  v.rowStride = a.strides(0);
  v.pixelStride = a.strides(1);
  v.channelStride = a.strides(2);
  v.bgr = bgr;
  return v;
}

// What `render` hands back: the output array and the input's top-left in it.
py::tuple RenderArray(Loupe& loupe, const py::array& image, int64_t index, bool bgr,
                      const py::object& outArg) {
  const SampleArray in = ViewOf(image, bgr, "the image");
  std::optional<py::array> given;
  if (!outArg.is_none()) {
    if (!py::isinstance<py::array>(outArg)) throw py::type_error("out must be a numpy array");
    given = py::reinterpret_borrow<py::array>(outArg);
    // Checked before the render, so a read-only `out` costs no engine work. Its size can be
    // checked only in the callback, once the layout is known.
    if (!given->writeable()) throw py::value_error("out is read-only");
  }
  py::object result = py::none();
  const py::dtype dtype = image.dtype();
  const py::ssize_t channels = image.shape(2);
  auto makeOutput = [&](const FrameLayout& layout, SampleArray& out) -> std::string {
    // Loupe::Render calls this with the interpreter's lock let go, so it is taken back before any
    // Python object is touched. It is declared outside the try so that the catch block still holds
    // it when it restores the error.
    const py::gil_scoped_acquire python;
    try {
      py::array array;
      if (given) {
        // Height comes first, as in numpy shapes: a layout 1920 wide and 1080 high with 3 channels
        // needs "1080x1920x3".
        const std::string wanted = std::to_string(layout.height) + "x" +
                                   std::to_string(layout.width) + "x" + std::to_string(channels);
        // The image's type already passed ViewOf, so an `out` of an unsupported type compares as
        // nullopt against a real type and is refused too.
        if (ShapeText(*given) != wanted || TypeOf(given->dtype()) != TypeOf(dtype))
          return "out is " + ShapeText(*given) + " of " + DtypeText(given->dtype()) +
                 "; this frame needs " + wanted + " of " + DtypeText(dtype);
        array = *given;
      } else {
        array = py::array(dtype, std::vector<py::ssize_t>{layout.height, layout.width, channels});
      }
      out = ViewOf(array, bgr, "out");
      // Keeps a reference beyond the callback, since the samples are written into the array after
      // it returns and `out` holds only a bare pointer.
      result = array;
      return {};
    } catch (py::error_already_set& e) {
      e.restore();
      return PendingPythonError;
    }
  };
  FrameLayout layout;
  std::string error;
  {
    // Other Python threads can run during the render. `image` and `result` stay referenced by this
    // frame, so the memory behind both views remains valid.
    const py::gil_scoped_release engine;
    error = loupe.Render(in, index, makeOutput, layout);
  }
  // Must come after the block above, because raising needs the interpreter's lock back.
  if (!error.empty()) Refuse(error);
  return py::make_tuple(result, py::make_tuple(layout.originX, layout.originY));
}

// What the package hands over for a value: True/False, a number, a point (x, y), or text.
using PyValue = std::variant<bool, double, std::pair<double, double>, std::string>;

// Maps each kind of Python value to its typed setting: True becomes a checkbox, 0.5 a number and
// (0.25, 0.5) a point. Text is passed on untyped, for the engine to read against the control.
Setting SettingOf(const PyValue& v) {
  if (const bool* on = std::get_if<bool>(&v)) return {Value::Checkbox(*on), {}};
  if (const double* number = std::get_if<double>(&v)) return {Value::Number(*number), {}};
  if (const auto* point = std::get_if<std::pair<double, double>>(&v))
    return {Value::Point(point->first, point->second), {}};
  return {std::nullopt, std::get<std::string>(v)};
}

// Keeps the caller's order and checks nothing; frame range and ease names are judged in
// Loupe::SetKeys, where an empty ease means the default.
std::vector<KeyValue> KeysOf(const std::vector<std::tuple<int64_t, PyValue, std::string>>& in) {
  std::vector<KeyValue> keys;
  for (const auto& [frame, value, ease] : in) keys.push_back({frame, SettingOf(value), ease});
  return keys;
}

// kvhost track's job, then its keys shaped and written as the command writes them.
py::dict Track(const track::TrackRequest& request, const track::TrackShape& shape,
               const std::string& basePreset, const std::string& savePreset,
               const std::string& csv) {
  // Refused before tracking starts, so a bad value does not cost a whole run.
  if (shape.smooth < 1 || shape.smooth > track::MaxSmooth)
    throw py::value_error("smooth must be 1 to " + std::to_string(track::MaxSmooth) + " frames");

  // Ctrl-C reaches the tracker as a cancel, asked once a frame.
  bool interrupted = false;
  track::TrackHooks hooks;
  hooks.cancelled = [&] {
    const py::gil_scoped_acquire python;
    // PyErr_CheckSignals runs the Python signal handlers and leaves the exception pending when one
    // raises. The flag stops further checks after that, so no handler runs on top of the pending
    // error and the answer stays true.
    if (!interrupted && PyErr_CheckSignals() != 0) interrupted = true;
    return interrupted;
  };
  track::TrackResult result;
  std::string error;
  std::vector<track::TrackedFrame> keys;
  {
    const py::gil_scoped_release tracking;
    error = track::RunTrack(request, hooks, result);
    // From here each step runs only while `error` is empty, so the first failure is the one
    // reported. The shaped keys, not the raw frames, go to the preset, the CSV and the caller.
    if (error.empty()) keys = track::ShapeTrack(result.frames, shape);
    if (error.empty() && !savePreset.empty()) {
      engine::Preset preset(track::TrackControlKinds());
      // The base is loaded before the track is put in, so the new keys land on top of its setup.
      // It is read only when a preset is to be saved.
      if (!basePreset.empty()) error = engine::LoadPreset(basePreset, preset);
      if (error.empty()) error = track::PutTrackInPreset(keys, preset);
      if (error.empty()) error = engine::SavePreset(savePreset, preset);
    }
    if (error.empty() && !csv.empty()) error = track::WriteTrackCsv(csv, keys);
  }
  // Comes before the error check so that the pending exception, usually KeyboardInterrupt, is what
  // the caller sees, whatever line the cancelled tracker returned.
  if (interrupted) throw py::error_already_set();
  if (!error.empty()) Refuse(error);
  // The positions as the preset holds them, so that following these keys and following the
  // preset written render the same frames.
  auto asWritten = [](double v) { return std::stod(track::FormatCoordinate(v)); };
  // Python objects are built only from here on, with the interpreter's lock held again.
  py::list out;
  for (const track::TrackedFrame& f : keys)
    out.append(py::make_tuple(f.frame, asWritten(f.x), asWritten(f.y), f.confidence, f.held));
  py::dict d;
  d["keys"] = out;
  d["width"] = result.width;
  d["height"] = result.height;
  // None tells the caller there is no such frame; a plain number could not, since 0 is a valid
  // frame.
  d["lost_forwards"] = result.lostForwards ? py::cast(*result.lostForwards) : py::none();
  d["lost_backwards"] = result.lostBackwards ? py::cast(*result.lostBackwards) : py::none();
  d["cut_forwards"] = result.cutForwards ? py::cast(*result.cutForwards) : py::none();
  d["cut_backwards"] = result.cutBackwards ? py::cast(*result.cutBackwards) : py::none();
  return d;
}

}  // namespace
}  // namespace kvhost::python

// The name given here becomes part of the init function Python looks up, so it must match the
// extension file's name.
PYBIND11_MODULE(_vizorel, m) {
  using kvhost::python::Loupe;
  using namespace kvhost::python;
  m.doc() = "The compiled half of vizorel; use the vizorel package.";

  py::class_<Loupe>(m, "_Loupe")
      .def(py::init([](const std::string& pluginPath, int32_t threads) {
             std::string error;
             std::unique_ptr<Loupe> loupe;
             {
               // Starting the effect touches no Python objects, so other threads may run
               // meanwhile. `error` and `loupe` live outside the block to be used once the lock is
               // back.
               const py::gil_scoped_release starting;
               loupe = Loupe::Create(pluginPath, threads, &error);
             }
             // A loupe that cannot start raises RuntimeError, which keeps it apart from the
             // ValueError of a refused setting.
             if (!loupe) throw std::runtime_error(error);
             return loupe;
           }),
           py::arg("plugin_path"), py::arg("threads"))
      .def("set",
           [](Loupe& l, const std::string& control, const PyValue& value) {
             const Setting typed = SettingOf(value);
             std::string e;
             {
               // Set may wait for the loupe's mutex, which a render on another thread holds while
               // its callback asks for the interpreter's lock. Waiting here without letting go
               // would leave both threads stuck.
               const py::gil_scoped_release setting;
               e = l.Set(control, typed);
             }
             if (!e.empty()) Refuse(e);
           })
      .def("set_keys",
           [](Loupe& l, const std::string& control,
              const std::vector<std::tuple<int64_t, PyValue, std::string>>& keys) {
             if (std::string e = l.SetKeys(control, KeysOf(keys)); !e.empty()) Refuse(e);
           })
      .def("unset",
           [](Loupe& l, const std::string& control) {
             // Let go for the same reason as in "set": the mutex may be held by a render that
             // needs the interpreter to finish.
             const py::gil_scoped_release setting;
             l.Unset(control);
           })
      .def("set_ease",
           [](Loupe& l, const std::string& ease) {
             if (std::string e = l.SetDefaultEase(ease); !e.empty()) Refuse(e);
           })
      .def("apply_preset",
           [](Loupe& l, const std::string& path) {
             if (std::string e = l.ApplyPreset(path); !e.empty()) Refuse(e);
           })
      .def("save_preset",
           [](Loupe& l, const std::string& path) {
             if (std::string e = l.SavePreset(path); !e.empty()) RaiseOsError(e);
           })
      .def("set_threads",
           [](Loupe& l, int32_t threads) {
             const py::gil_scoped_release setting;
             l.SetThreads(threads);
           })
      .def("threads", &Loupe::Threads)
      .def("render_arguments", &Loupe::RenderArguments)
      .def("render", &RenderArray, py::arg("image"), py::arg("index"), py::arg("bgr"),
           py::arg("out"))
      .def("time_engine_alone", [](Loupe& l, int64_t index, int32_t repeats) {
        const py::gil_scoped_release timing;
        // The result is still a C++ vector here; pybind11 makes the Python list after the lambda
        // returns, when the lock is held again.
        return l.TimeEngineAlone(index, repeats);
      });

  m.def(
      "_track",
      [](const std::string& input, int64_t at, double x, double y, int32_t boxWidth,
         int32_t boxHeight, int64_t first, int64_t last, bool hold, double minConfidence,
         double offsetX, double offsetY, int32_t smooth, const std::string& basePreset,
         const std::string& savePreset, const std::string& csv, bool acrossCuts) {
        // The Python side's min_confidence is the tracker's lossThreshold.
        const kvhost::track::TrackRequest request{.input = input,
                                                  .at = at,
                                                  .x = x,
                                                  .y = y,
                                                  .boxWidth = boxWidth,
                                                  .boxHeight = boxHeight,
                                                  .first = first,
                                                  .last = last,
                                                  .hold = hold,
                                                  .lossThreshold = minConfidence,
                                                  .acrossCuts = acrossCuts};
        // Offset and smoothing stay out of the request because they are applied to the finished
        // track by ShapeTrack, not during tracking.
        const kvhost::track::TrackShape shape{
            .offsetX = offsetX, .offsetY = offsetY, .smooth = smooth};
        return Track(request, shape, basePreset, savePreset, csv);
      },
      py::arg("input"), py::arg("at"), py::arg("x"), py::arg("y"), py::arg("box_width"),
      py::arg("box_height"), py::arg("first"), py::arg("last"), py::arg("hold"),
      py::arg("min_confidence"), py::arg("offset_x"), py::arg("offset_y"), py::arg("smooth"),
      py::arg("base_preset"), py::arg("save_preset"), py::arg("csv"), py::arg("across_cuts"));
}
