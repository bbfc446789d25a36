// The Python module tarvo: one simulation object per Python Simulation, its five
// records as attributes under their C++ names, the arrays as NumPy float32 views of
// the simulation's own memory, and every stage as a method. It converts and checks
// what Python can reach; the physics is the library's.
#include <cxxabi.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chunks.hpp"
#include "stages.hpp"

namespace py = pybind11;

namespace {

using tarvo::Simulation;

// A simulation and whether the engine works on it now, with the interpreter lock
// released: then no field may change under it (from another Python thread).
struct Shared : Simulation {
  std::atomic<bool> busy{false};
};
using SimPtr = std::shared_ptr<Shared>;

// The columns of a history entry, in the order of the Python layer's table of them
// (History takes its order from this list): _entry writes a whole row.
constexpr std::array<const char*, 14> entry_columns = {"step",
                                                       "time",
                                                       "kinetic",
                                                       "momentum",
                                                       "field",
                                                       "kinetic_centred",
                                                       "drive_work",
                                                       "drive_work_centred",
                                                       "wall_charge_left",
                                                       "wall_charge_right",
                                                       "wall_potential_left",
                                                       "wall_potential_right",
                                                       "circuit_charge_left",
                                                       "circuit_charge_right"};
// and of each species' entry, in the order of its table.
constexpr std::array<const char*, 8> species_entry_columns = {
    "kinetic",        "momentum", "count",       "absorbed_left",
    "absorbed_right", "emitted",  "energy_left", "energy_right"};
enum EntryColumn : std::size_t {
  col_step,
  col_time,
  col_kinetic,
  col_momentum,
  col_field,
  col_kinetic_centred,
  col_drive_work,
  col_drive_work_centred,
  col_wall_charge_left,
  col_wall_charge_right,
  col_wall_potential_left,
  col_wall_potential_right,
  col_circuit_charge_left,
  col_circuit_charge_right,
};

// Interpreter exit. Python runs its atexit callbacks before it tears itself down;
// the one this module registers (drain) has every engine call under way stop at its
// next step boundary and waits, without the lock, until none is left. A run in a
// daemon thread then never asks for the lock while the interpreter is being torn
// down or after it (where asking crashes the process), and no engine code runs
// while the process exits. A thread that starts an engine call after it ends
// quietly, by SystemExit.
std::atomic<bool> exiting{false};
std::atomic<int> in_engine{0};

// Waits up to `seconds` for the engine calls under way.
void drain(double seconds) {
  exiting.store(true);
  const py::gil_scoped_release unlocked;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (in_engine.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

[[noreturn]] void exit_thread() {
  PyErr_SetString(PyExc_SystemExit, "the interpreter is exiting");
  throw py::error_already_set();
}

void refuse_if_busy(const Shared& s) {
  if (s.busy.load()) {
    throw std::runtime_error(
        "the simulation is running (in another thread); its fields cannot change now");
  }
}

// One record of a simulation, as Python sees it. It shares ownership of the
// simulation, so a record taken from it outlives the Python Simulation that it
// came from.
template <auto Member>
struct Record {
  SimPtr s;
  auto& rec() const { return static_cast<Simulation&>(*s).*Member; }
};

using GridRecord = Record<&Simulation::grid>;
using PartRecord = Record<&Simulation::part>;
using PhysRecord = Record<&Simulation::phys>;
using DiagRecord = Record<&Simulation::diag>;
using LasRecord = Record<&Simulation::las>;

std::int32_t to_int32(long long v, const char* name) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw py::value_error(std::string(name) + " = " + std::to_string(v) +
                          " does not fit a 32-bit integer");
  return static_cast<std::int32_t>(v);
}

// An integer field takes Python and NumPy integers and real numbers of integral
// value (2000.0); anything else is refused with the field named.
std::int32_t int_value(const py::handle& v, const char* name) {
  const auto refuse = [&] {
    return py::type_error(std::string(name) + " must be an integer, not " +
                          std::string(py::str(py::repr(v))));
  };
  py::object index;
  if (PyIndex_Check(v.ptr()) != 0) {
    index = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  } else {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      throw refuse();
    }
    if (!std::isfinite(d) || d != std::floor(d)) throw refuse();
    index = py::reinterpret_steal<py::object>(PyLong_FromDouble(d));
  }
  if (!index) {
    PyErr_Clear();
    throw refuse();
  }
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow != 0) {
    throw py::value_error(std::string(name) + " = " + std::string(py::str(index)) +
                          " does not fit a 32-bit integer");
  }
  return to_int32(n, name);
}

// A real field takes any real scalar (Python or NumPy), stored rounded to a float.
float real_value(const py::handle& v, const char* name) {
  const double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred() != nullptr) {
    PyErr_Clear();
    throw py::type_error(std::string(name) + " must be a real number, not " +
                         std::string(py::str(py::repr(v))));
  }
  return static_cast<float>(d);
}

template <typename R, typename Rec>
void int_field(py::class_<R>& c, const char* name, std::int32_t Rec::*m) {
  c.def_property(
      name, [m](const R& r) { return r.rec().*m; },
      [m, name](const R& r, const py::object& v) {
        refuse_if_busy(*r.s);
        r.rec().*m = int_value(v, name);
      });
}

// A Python float is stored rounded to the record's 32-bit float.
template <typename R, typename Rec>
void real_field(py::class_<R>& c, const char* name, float Rec::*m) {
  c.def_property(
      name, [m](const R& r) { return r.rec().*m; },
      [m, name](const R& r, const py::object& v) {
        refuse_if_busy(*r.s);
        r.rec().*m = real_value(v, name);
      });
}

// A writable float32 view of a whole array, index 0 and the capacity included. The
// view holds its own share of the array's memory, so the memory stays valid as
// long as the view exists: also after the simulation is gone, and after a setup
// for other sizes gave the record a new array (the view then keeps the old one).
py::array_t<float> view(const tarvo::Array& a) {
  auto* keep = new std::shared_ptr<float[]>(a.storage());
  const py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<float[]>*>(p); });
  return py::array_t<float>({static_cast<py::ssize_t>(a.size())},
                            {static_cast<py::ssize_t>(sizeof(float))}, keep->get(), owner);
}

template <typename R, typename Rec>
void array_field(py::class_<R>& c, const char* name, tarvo::Array Rec::*m) {
  c.def_property_readonly(name, [m](const R& r) { return view(r.rec().*m); });
}

// The Python Simulation. Console records are collected here and handed to
// Python's sys.stdout after each call (and at every step boundary of run), so
// that Python code never runs in the middle of a stage.
class PySimulation {
 public:
  PySimulation(const py::object& directory, bool console, const py::object& threads)
      : s_(std::make_shared<Shared>()) {
    set_threads(threads);
    // Absolute now, so that a later os.chdir moves no file of this simulation; str,
    // bytes and any os.PathLike name a directory.
    const py::module_ os = py::module_::import("os");
    s_->rt.dir = py::str(os.attr("path").attr("abspath")(os.attr("fsdecode")(directory)));
    if (console) {
      cookie_io_functions_t io{};
      io.write = [](void* self, const char* buf, std::size_t n) -> ssize_t {
        static_cast<PySimulation*>(self)->pending_.append(buf, n);
        return static_cast<ssize_t>(n);
      };
      console_ = fopencookie(this, "w", io);
    } else {
      console_ = std::fopen("/dev/null", "w");
    }
    if (console_ == nullptr) throw std::runtime_error("cannot open the console stream");
    s_->rt.console = console_;
  }
  PySimulation(const PySimulation&) = delete;
  PySimulation& operator=(const PySimulation&) = delete;
  // Nothing can be raised from here, also not while the interpreter shuts down: a
  // failure to close is said on stderr if it still can be, and console text that
  // cannot be handed over any more is dropped.
  ~PySimulation() {
    try {
      s_->rt.hist.close();
    } catch (const tarvo::FileError& e) {
      std::fprintf(stderr, "tarvo: %s\n", e.what());
    }
    try {
      emit();
    } catch (...) {
      PyErr_Clear();
    }
    std::fclose(console_);
    s_->rt.console = nullptr;  // views may keep the simulation; no stage runs on it any more
  }

  SimPtr shared() const { return s_; }
  Simulation& sim() { return *s_; }

  // None: as many as OpenMP gives (OMP_NUM_THREADS, else the processors).
  void set_threads(const py::object& threads) {
    refuse_if_busy(*s_);
    if (threads.is_none()) {
      s_->rt.threads = 0;
      return;
    }
    const std::int32_t n = int_value(threads, "threads");
    if (n < 1 || n > 4096)
      throw py::value_error("threads = " + std::to_string(n) + " is outside 1..4096");
    s_->rt.threads = static_cast<std::int32_t>(n);
  }
  [[nodiscard]] int threads() const { return tarvo::thread_count(s_->rt); }

  // Hands the collected console text to sys.stdout.
  void emit() {
    std::fflush(console_);
    if (pending_.empty()) return;
    const std::string text = std::move(pending_);
    pending_.clear();
    const py::object out = py::module_::import("sys").attr("stdout");
    if (!out.is_none()) out.attr("write")(text);
  }

  void parameters() {
    refuse_if_busy(*s_);
    tarvo::parameters(*s_);
  }

  void setup() {
    refuse_if_busy(*s_);
    warn_modes();
    tarvo::setup(*s_);
    ready_ = true;
    emit();
  }

  void init() {
    refuse_if_busy(*s_);  // the parameters change before setup's own check
    tarvo::parameters(*s_);
    setup();
  }

  // The engine defines every mode value, and callers may rely on that; but only
  // three pairs are a consistent plasma: periodic, reflecting walls, and a
  // reflecting left wall with re-injection at the right (field walls).
  void warn_modes() const {
    const auto p = s_->grid.bc_particle;
    const auto f = s_->grid.bc_field;
    // Walls of particles go with walls of the field: the program's (2) or conducting (3).
    if ((p == 1 && f == 1) || ((p == 2 || p == 3) && (f == 2 || f == 3))) return;
    const std::string msg = "bc_particle = " + std::to_string(p) +
                            " with bc_field = " + std::to_string(f) +
                            " is not one of the consistent pairs (1, 1) periodic, (2, 2) "
                            "reflecting walls, (3, 2) re-injection, or walls with conducting "
                            "field walls (2, 3), (3, 3)";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, msg.c_str(), 1) != 0) throw py::error_already_set();
  }

  // The run's seed (0: the stages' own seeds), given to the random streams by setup.
  void set_seed(const py::object& v) {
    refuse_if_busy(*s_);
    const auto n = v.cast<long long>();
    if (n < 0 || n > 0xffffffffLL) throw py::value_error("seed must be in 0..2**32-1");
    s_->rt.seed = static_cast<std::uint32_t>(n);
  }
  [[nodiscard]] std::uint32_t seed() const { return s_->rt.seed; }

  // The four random streams (seed variable, started, engine state as text), so that
  // a saved run resumes with the same draws.
  py::list stream_states() const {
    py::list out;
    for (const tarvo::Stream* st : streams()) {
      std::ostringstream text;
      text << st->engine;
      out.append(py::make_tuple(st->seed, st->started, st->run_seed, text.str()));
    }
    return out;
  }
  void set_stream_states(const py::list& states) {
    refuse_if_busy(*s_);
    const auto all = streams();
    if (states.size() != all.size()) throw py::value_error("four stream states expected");
    for (std::size_t k = 0; k < all.size(); ++k) {
      const auto st = states[k].cast<py::tuple>();
      tarvo::Stream next;
      next.seed = st[0].cast<std::int32_t>();
      next.started = st[1].cast<bool>();
      next.run_seed = st[2].cast<std::uint32_t>();
      std::istringstream text(st[3].cast<std::string>());
      text >> next.engine;
      if (text.fail()) throw py::value_error("not a stream state");
      *const_cast<tarvo::Stream*>(all[k]) = next;
    }
  }

  // A stage on a simulation that is set up and whose every value the stages index
  // with is within its limits.
  void guard(const char* name) {
    if (!ready_) {
      throw std::runtime_error(
          std::string(name) + "() before setup(): call parameters() and setup(), or init(), first");
    }
    tarvo::check_state(*s_);
  }

  // A stage that may write a history row needs the history open: after a run has
  // ended (or stopped), a new one starts with setup.
  void require_history(const char* name) const {
    if (s_->diag.ihist >= 1 && !s_->rt.hist.is_open()) {
      throw std::runtime_error(std::string(name) +
                               "(): the run has ended and hist.data is closed; call setup() to "
                               "start a new run");
    }
  }

  [[nodiscard]] std::array<const tarvo::Stream*, 4> streams() const {
    return {&s_->rt.iseed, &s_->rt.idum1, &s_->rt.iseed1, &s_->rt.iseed2};
  }

  // Runs f on the engine with the interpreter lock released, so that other Python
  // threads go on meanwhile; the simulation is marked busy, and its fields refuse
  // changes, until f is done.
  template <typename F>
  void engine(F&& f) {
    if (exiting.load()) exit_thread();
    bool idle = false;
    if (!s_->busy.compare_exchange_strong(idle, true))
      throw std::runtime_error("the simulation is already running in another thread");
    in_engine.fetch_add(1);
    struct Idle {
      Shared& s;
      ~Idle() {
        s.busy.store(false);
        in_engine.fetch_sub(1);
      }
    } done{*s_};
    // The lock is taken back in plain code, not in a destructor: at interpreter exit
    // a daemon thread that asks for it is ended by a forced unwind, which must not
    // pass through a noexcept frame (that would abort the process).
    std::exception_ptr failure;
    PyThreadState* const saved = PyEval_SaveThread();
    try {
      f();
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended goes on ending
    } catch (const tarvo::FileError&) {
      // As after Ctrl-C: the history keeps its whole rows and is closed.
      s_->rt.hist.abandon();
      failure = std::current_exception();
    } catch (...) {
      failure = std::current_exception();
    }
    PyEval_RestoreThread(saved);
    if (failure) std::rethrow_exception(failure);
  }

  void stage(void (*f)(Simulation&), const char* name, bool history) {
    guard(name);
    if (history) require_history(name);
    engine([&] { f(*s_); });
    emit();
  }

  void step() {
    guard("step");
    require_history("step");
    if (s_->grid.itime == std::numeric_limits<std::int32_t>::max())
      throw py::value_error("itime has reached the largest 32-bit integer");
    s_->grid.itime = s_->grid.itime + 1;
    engine([&] { tarvo::step(*s_); });
    emit();
  }

  void run() {
    guard("run");
    require_history("run");
    // At every step boundary, with the interpreter lock: the console text so far,
    // Ctrl-C, and the limits again, as Python code (sys.stdout) has run in between.
    bool ended = true;
    engine([&] {
      ended = tarvo::run(*s_, [this] {
        // As above: the lock taken and given back in plain code.
        if (exiting.load()) return true;  // the lock is not asked for at exit
        const PyGILState_STATE held = PyGILState_Ensure();
        bool stop = false;
        std::exception_ptr failure;
        try {
          emit();
          stop = PyErr_CheckSignals() != 0;
          if (!stop) tarvo::check_state(*s_);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          failure = std::current_exception();
        }
        PyGILState_Release(held);
        if (failure) std::rethrow_exception(failure);
        return stop;
      });
    });
    if (!ended) {
      if (exiting.load() && PyErr_Occurred() == nullptr) exit_thread();
      throw py::error_already_set();  // KeyboardInterrupt, the records kept
    }
    emit();
  }

  // The rate of work of the drive in the push that follows (las.ilas 2: the field in
  // drive as it stands).
  double drive_power() {
    guard("drive_power");
    double power = 0.0;
    engine([&] {
      tarvo::prepare_drive(*s_);
      power = tarvo::drive_power(*s_);
    });
    return power;
  }

  // The layer's drives (rows of amplitude, k, omega, delay, rise, duration) at time t
  // on the n nodes x_j = dx j, added to out (n doubles).
  void add_sine_drives(const py::array_t<double, py::array::c_style | py::array::forcecast>& table,
                       double t, float dx, py::array_t<double> out) {
    if (table.ndim() != 2 || table.shape(1) != 6)
      throw py::value_error("add_sine_drives: a table of rows of 6 is needed");
    if (out.ndim() != 1 || !out.writeable() || (out.flags() & py::array::c_style) == 0 ||
        out.shape(0) > INT32_MAX)
      throw py::value_error("add_sine_drives: out must be a writable contiguous 1-d array");
    std::vector<tarvo::SineDrive> drives(static_cast<std::size_t>(table.shape(0)));
    const auto rows = table.unchecked<2>();
    for (py::ssize_t d = 0; d < table.shape(0); ++d) {
      drives[static_cast<std::size_t>(d)] = {rows(d, 0), rows(d, 1), rows(d, 2),
                                             rows(d, 3), rows(d, 4), rows(d, 5)};
    }
    double* const into = out.mutable_data();
    const auto n = static_cast<std::int32_t>(out.shape(0));
    engine([&] { tarvo::add_sine_drives(s_->rt, drives.data(), drives.size(), t, dx, n, into); });
  }

  // The vacuum solutions that move floating walls, added to the solved potential and
  // field: for each (side, d) in order, d times the potential falling linearly from
  // that wall (node a on the left, b on the right) to the other, clipped to [0, 1],
  // on every node, and the uniform field of d over the gap (d / gap, the right wall's
  // negated) on nodes a..b; node nx + 1 keeps no field. In double, each node rounded
  // once to a float: the layer's NumPy formulas, element by element.
  void shift_walls(const py::list& moves, std::int64_t a, std::int64_t b, double gap) {
    guard("_shift_walls");
    refuse_if_busy(*s_);
    tarvo::owed_potential(*s_);  // the shift is added to the solved potential
    std::vector<std::pair<int, double>> shifts;
    for (const py::handle m : moves) {
      const auto t = m.cast<py::tuple>();
      if (t.size() != 2) throw py::value_error("_shift_walls: (side, d) pairs are needed");
      const int side = t[0].cast<int>();
      if (side != 0 && side != 1) throw py::value_error("_shift_walls: side 0 or 1 is needed");
      shifts.emplace_back(side, t[1].cast<double>());
    }
    tarvo::Grid& g = s_->grid;
    const auto da = static_cast<double>(a);
    const auto db = static_cast<double>(b);
    const double span = static_cast<double>(b - a);
    for (std::size_t j = 0; j < g.phi.size(); ++j) {
      const auto x = static_cast<double>(j);
      double phi = g.phi[j];
      for (const auto& [side, d] : shifts) {
        const double shape = std::clamp(side == 0 ? (db - x) / span : (x - da) / span, 0.0, 1.0);
        phi += d * shape;
      }
      g.phi[j] = static_cast<float>(phi);
    }
    const auto top = static_cast<std::int64_t>(g.ex.size()) - 1;
    for (std::int64_t j = std::max<std::int64_t>(a, 0); j <= std::min(b, top); ++j) {
      double ex = g.ex[static_cast<std::size_t>(j)];
      for (const auto& [side, d] : shifts) ex += side == 0 ? d / gap : -d / gap;
      g.ex[static_cast<std::size_t>(j)] = static_cast<float>(ex);
    }
    if (g.nx + 1 <= top) g.ex[static_cast<std::size_t>(g.nx) + 1] = 0.0F;
  }

  // Further particle kinds: appended with their particles copied in, the arrays
  // `capacity` long (at least n).
  void add_species(float q, float qm, std::int32_t bc, const py::array_t<float>& x,
                   const py::array_t<float>& v, const py::array_t<float>& w,
                   std::int64_t capacity) {
    refuse_if_busy(*s_);
    const auto n = static_cast<std::int64_t>(x.size());
    if (v.size() != n || w.size() != n || x.ndim() != 1 || v.ndim() != 1 || w.ndim() != 1)
      throw py::value_error("species: x, v and w must be one-dimensional and of one length");
    if (n > tarvo::ne_limit) throw py::value_error("species: more than 2**30 particles");
    capacity = std::max(capacity, n);
    if (capacity > tarvo::ne_limit) throw py::value_error("species: capacity above 2**30");
    tarvo::Species sp;
    sp.n = static_cast<std::int32_t>(n);
    sp.q = q;
    sp.qm = qm;
    sp.bc_particle = bc;
    try {
      for (tarvo::Array* a : {&sp.x, &sp.vx, &sp.w}) *a = tarvo::Array(capacity);
    } catch (const std::bad_alloc&) {
      throw tarvo::MemoryError("cannot allocate the arrays of a species of " +
                               std::to_string(capacity) + " particles");
    }
    const auto xs = x.unchecked<1>();
    const auto vs = v.unchecked<1>();
    const auto ws = w.unchecked<1>();
    for (std::int64_t k = 0; k < n; ++k) {
      sp.x[k] = xs(k);
      sp.vx[k] = vs(k);
      sp.w[k] = ws(k);
    }
    s_->species.push_back(std::move(sp));
  }

  // Appends particles to species k, its arrays grown (doubled) when they are full.
  void append_species(std::int64_t k, const py::array_t<float>& x, const py::array_t<float>& v,
                      const py::array_t<float>& w) {
    refuse_if_busy(*s_);
    tarvo::Species& sp = species_at(k);
    const auto n = static_cast<std::int64_t>(x.size());
    if (v.size() != n || w.size() != n || x.ndim() != 1 || v.ndim() != 1 || w.ndim() != 1)
      throw py::value_error("species: x, v and w must be one-dimensional and of one length");
    const std::int64_t need = static_cast<std::int64_t>(sp.n) + n;
    if (need > tarvo::ne_limit) throw py::value_error("species: more than 2**30 particles");
    if (static_cast<std::size_t>(need) > sp.x.size()) {
      const auto grown = static_cast<std::size_t>(
          std::min<std::int64_t>(tarvo::ne_limit, std::max<std::int64_t>(need, 2 * sp.n + 1024)));
      try {
        for (tarvo::Array* a : {&sp.x, &sp.vx, &sp.w}) a->resize(grown);
      } catch (const std::bad_alloc&) {
        throw tarvo::MemoryError("cannot grow a species to " + std::to_string(grown) +
                                 " particles");
      }
    }
    const auto xs = x.unchecked<1>();
    const auto vs = v.unchecked<1>();
    const auto ws = w.unchecked<1>();
    for (std::int64_t i = 0; i < n; ++i) {
      sp.x[sp.n + i] = xs(i);
      sp.vx[sp.n + i] = vs(i);
      sp.w[sp.n + i] = ws(i);
    }
    sp.n = static_cast<std::int32_t>(need);
    sp.last_step = -1;  // the step's sums are no longer of these particles
  }

  tarvo::Species& species_at(std::int64_t k) {
    if (k < 0 || k >= static_cast<std::int64_t>(s_->species.size()))
      throw py::index_error("no species " + std::to_string(k));
    return s_->species[static_cast<std::size_t>(k)];
  }

  double species_energy(std::int64_t k) {
    guard("species_energy");
    double e = 0.0;
    engine([&] { e = tarvo::species_energy(*s_, species_at(k)); });
    return e;
  }

  // Whether species sp holds the sums the step's pass formed at this step.
  bool own_sums(const tarvo::Species& sp) const {
    return sp.last_step >= 0 && sp.last_step == s_->grid.itime;
  }

  // The momenta of the history: the electrons' e_mass times their velocities' sum,
  // and each species' in order; the step's own sums where it formed them at this
  // step (the same bits; called right after the step, with no particle changed).
  py::tuple momenta() {
    guard("momenta");
    double electrons = 0.0;
    std::vector<double> species(s_->species.size());
    engine([&] {
      electrons = static_cast<double>(s_->phys.e_mass) * tarvo::electron_velocity_sum(*s_);
      for (std::size_t k = 0; k < species.size(); ++k) {
        const tarvo::Species& sp = s_->species[k];
        species[k] = own_sums(sp) ? sp.last_momentum : tarvo::species_momentum(*s_, sp);
      }
    });
    py::list out;
    for (const double m : species) out.append(m);
    return py::make_tuple(electrons, out);
  }

  // The kinetic energy of the history row of this step, as the step summed it, or
  // None: a caller that has changed no velocity since may take it for
  // kinetic_energy() (the same bits) without a second pass over the particles.
  py::object step_energy() const {
    if (own_energy()) return py::float_(s_->last_energy);
    return py::none();
  }

  // electron_range_sums of the bounds, as [(energy, velocity sum), ...]: a beam's
  // sums, from the step's block sums where it formed them at this step.
  py::list range_sums(const py::object& beam_bounds) {
    guard("_electron_range_sums");
    const auto a =
        py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(beam_bounds);
    if (!a || a.ndim() != 1)
      throw py::value_error("_electron_range_sums: a 1-d array of bounds is needed");
    const std::vector<std::int32_t> bounds(a.data(), a.data() + a.size());
    std::vector<tarvo::ElectronSums> sums;
    engine([&] { sums = tarvo::electron_range_sums(*s_, bounds); });
    py::list out;
    for (const tarvo::ElectronSums& r : sums) out.append(py::make_tuple(r.energy, r.velocity));
    return out;
  }

  // Whether the simulation holds the kinetic energy the step's pass formed at this step.
  bool own_energy() const {
    return s_->last_energy_step >= 0 && s_->last_energy_step == s_->grid.itime;
  }

  // A history entry of the plasma at this step, written by one call into row n of
  // the history's table (columns as entry_columns): the step, its time as the engine
  // writes it, the kinetic energy of step_energy (or kinetic_energy), the momentum of
  // momenta (the species' sum, in order), the drives' work, placeholders (NaN) for
  // what later steps and the field's transform form, the conducting walls' charges
  // from Gauss's law at each wall and their potentials (zero without them), and the
  // circuit's charge: a wall's charge less its start's, sigma0, and less what the
  // species brought to it. The field's nx values go (in double, each float exactly)
  // into row k of fields; row n - 1, when it is the step before, gets its centred
  // values. Each species' entry goes into row n of its own table (columns as
  // species_entry_columns), with the charge it has emitted. With beam_bounds (a
  // plasma without species whose beams are the electrons bounds[b] .. bounds[b + 1] -
  // 1), each beam's entry goes into row n of its table in species_tables, its sums
  // those of electron_range_sums.
  void entry(py::array_t<double, py::array::c_style> table, std::int64_t n,
             py::array_t<double, py::array::c_style> fields, std::int64_t k, double work,
             const py::list& species_tables, const py::list& emitted, double sigma0_left,
             double sigma0_right, const py::object& beam_bounds) {
    guard("_entry");
    refuse_if_busy(*s_);
    const Simulation& s = *s_;
    const std::int32_t nx = s.grid.nx;
    const std::size_t n_species = s.species.size();
    const auto row_of = [n](py::array_t<double, py::array::c_style> a, std::size_t width) {
      if (a.ndim() != 2 || a.shape(1) != static_cast<py::ssize_t>(width) || n < 0 ||
          n >= a.shape(0)) {
        throw py::value_error("_entry: a row n of an (entries, " + std::to_string(width) +
                              ") float64 table is needed");
      }
      return a.mutable_data(n, 0);
    };
    double* const row = row_of(table, entry_columns.size());
    if (fields.ndim() != 2 || fields.shape(1) != nx || k < 0 || k >= fields.shape(0)) {
      throw py::value_error("_entry: a row k of a (rows, " + std::to_string(nx) +
                            ") float64 array is needed");
    }
    std::vector<std::int32_t> bounds;
    if (!beam_bounds.is_none()) {
      const auto a =
          py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>::ensure(beam_bounds);
      if (!a || a.ndim() != 1) throw py::value_error("_entry: beam_bounds: a 1-d array is needed");
      bounds.assign(a.data(), a.data() + a.size());
    }
    const std::size_t beams = bounds.empty() ? 0 : bounds.size() - 1;
    if (beams > 0 && n_species > 0)
      throw py::value_error("_entry: beams are of a plasma without species");
    if (species_tables.size() != n_species + beams || emitted.size() != n_species) {
      throw py::value_error("_entry: a table and an emitted charge for each of the " +
                            std::to_string(n_species) + " species (a table for each of the " +
                            std::to_string(beams) + " beams) are needed");
    }
    std::vector<double*> species_rows(n_species + beams);
    std::vector<double> species_emitted(n_species);
    for (std::size_t j = 0; j < n_species + beams; ++j) {
      const py::handle t = species_tables[j];
      if (!py::isinstance<py::array_t<double, py::array::c_style>>(t))
        throw py::type_error("_entry: the species' tables must be C-contiguous float64 arrays");
      species_rows[j] =
          row_of(t.cast<py::array_t<double, py::array::c_style>>(), species_entry_columns.size());
      if (j < n_species) species_emitted[j] = emitted[j].cast<double>();
    }
    const std::int32_t it = s.grid.itime;
    const bool energy_formed = own_energy();
    const bool own_velocity =
        n_species > 0 || (s.last_velocity_step >= 0 && s.last_velocity_step == it);
    std::vector<bool> own_species(n_species);
    bool all_own = energy_formed && own_velocity;
    for (std::size_t j = 0; j < n_species; ++j) {
      own_species[j] = own_sums(s.species[j]);
      all_own = all_own && own_species[j];
    }
    double kinetic = energy_formed ? static_cast<double>(s.last_energy) : 0.0;
    double velocity = own_velocity && n_species == 0 ? s.last_velocity_sum : 0.0;
    std::vector<double> species_kinetic(n_species);
    std::vector<double> species_momentum(n_species);
    for (std::size_t j = 0; j < n_species; ++j) {
      species_kinetic[j] = s.species[j].last_energy;
      species_momentum[j] = s.species[j].last_momentum;
    }
    std::vector<tarvo::ElectronSums> beam_sums;
    if (!all_own || beams > 0) {
      // A pass over the particles on the simulation's threads where the step formed
      // no sums of this step; the beams' from the step's block sums.
      engine([&] {
        if (beams > 0) beam_sums = tarvo::electron_range_sums(*s_, bounds);
        if (!energy_formed) kinetic = static_cast<double>(tarvo::kinetic_energy(*s_));
        if (!own_velocity) velocity = tarvo::electron_velocity_sum(*s_);
        for (std::size_t j = 0; j < n_species; ++j) {
          if (own_species[j]) continue;
          const tarvo::SpeciesSums sums = tarvo::species_sums(*s_, s_->species[j]);
          species_kinetic[j] = sums.energy;
          species_momentum[j] = sums.momentum;
        }
      });
    }
    double momentum = static_cast<double>(s.phys.e_mass) * velocity;
    double got_left = 0.0;
    double got_right = 0.0;
    if (n_species > 0) {
      momentum = 0.0;
      for (std::size_t j = 0; j < n_species; ++j) {
        const tarvo::Species& sp = s.species[j];
        momentum += species_momentum[j];
        got_left += sp.absorbed_left;
        got_right += sp.absorbed_right;
        double* const r = species_rows[j];
        r[0] = species_kinetic[j];
        r[1] = species_momentum[j];
        r[2] = static_cast<double>(sp.n);
        r[3] = sp.absorbed_left;
        r[4] = sp.absorbed_right;
        r[5] = species_emitted[j];
        r[6] = sp.energy_left;
        r[7] = sp.energy_right;
      }
    }
    for (std::size_t b = 0; b < beams; ++b) {
      double* const r = species_rows[n_species + b];
      std::fill(r, r + species_entry_columns.size(), 0.0);  // no walls take or bring them
      r[0] = beam_sums[b].energy;
      r[1] = static_cast<double>(s.phys.e_mass) * beam_sums[b].velocity;
      r[2] = static_cast<double>(bounds[b + 1] - bounds[b]);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::fill(row, row + entry_columns.size(), 0.0);
    row[col_step] = static_cast<double>(it);
    row[col_time] = static_cast<double>(static_cast<float>(static_cast<double>(it) * s.grid.dt));
    row[col_kinetic] = kinetic;
    row[col_momentum] = momentum;
    row[col_field] = nan;
    row[col_kinetic_centred] = nan;
    row[col_drive_work] = work;
    row[col_drive_work_centred] = nan;
    double wall_left = 0.0;
    double wall_right = 0.0;
    if (s.grid.bc_field == 3) {
      // Gauss's law at the faces of the walls' cells, as the layer forms it.
      const double dx = s.grid.dx;
      const auto a = static_cast<std::int64_t>(static_cast<double>(s.phys.wall_left) / dx);
      const auto b = static_cast<std::int64_t>(static_cast<double>(s.phys.wall_right) / dx) + 1;
      const auto size = static_cast<std::int64_t>(s.grid.phi.size());
      if (a < 0 || b < 1 || a + 1 >= size || b >= size)
        throw std::runtime_error("_entry: the walls lie outside the mesh");
      const auto phi = [&](std::int64_t j) {
        return static_cast<double>(s.grid.phi[static_cast<std::size_t>(j)]);
      };
      wall_left = -(phi(a + 1) - phi(a)) / dx;
      wall_right = (phi(b) - phi(b - 1)) / dx;
      row[col_wall_charge_left] = wall_left;
      row[col_wall_charge_right] = wall_right;
      row[col_wall_potential_left] = static_cast<double>(s.phi_left);
      row[col_wall_potential_right] = static_cast<double>(s.phi_right);
    }
    row[col_circuit_charge_left] = wall_left - sigma0_left - got_left;
    row[col_circuit_charge_right] = wall_right - sigma0_right - got_right;
    if (n > 0) {
      double* const before = table.mutable_data(n - 1, 0);
      if (before[col_step] == static_cast<double>(it) - 1.0) {
        before[col_kinetic_centred] = 0.5 * (before[col_kinetic] + kinetic);
        before[col_drive_work_centred] = 0.5 * (before[col_drive_work] + work);
      }
    }
    double* const out = fields.mutable_data(k, 0);
    const float* const ex = s.grid.ex.data();
    const auto widen = [&] {
      tarvo::for_each_node(s.rt, nx, [&](std::int64_t j) { out[j] = static_cast<double>(ex[j]); });
    };
    // At fine meshes on the simulation's threads: the row is then half a megabyte and
    // more of doubles whose lines the step has evicted, which one thread wrote in a
    // tenth of the step's time and more.
    if (nx >= tarvo::fine_nodes)
      engine(widen);
    else
      widen();
  }

  // Each species' (kinetic energy, momentum) of this step's history row, as the
  // step's pass formed them, or None where it did not (absorbing walls, no row):
  // the same bits as species_energy and momenta, for a caller that has changed no
  // particle since.
  py::list step_species() const {
    py::list out;
    for (const tarvo::Species& sp : s_->species) {
      if (own_sums(sp))
        out.append(py::make_tuple(sp.last_energy, sp.last_momentum));
      else
        out.append(py::none());
    }
    return out;
  }

  float kinetic_energy() {
    guard("kinetic_energy");
    float uth = 0.0F;
    engine([&] { uth = tarvo::kinetic_energy(*s_); });
    return uth;
  }

  void close() {
    refuse_if_busy(*s_);
    emit();
    s_->rt.hist.close();
  }

 private:
  SimPtr s_;
  std::FILE* console_ = nullptr;
  std::string pending_;
  bool ready_ = false;
};

template <typename R>
py::class_<R> record_class(py::module_& m, const char* name, const char* doc) {
  py::class_<R> c(m, name, doc);
  return c;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() =
      "One-dimensional electrostatic particle-in-cell simulation: electrons in front of an "
      "immobile ion background. The records, fields and stages carry the C++ names.";
#ifdef TARVO_VERSION
  m.attr("__version__") = TARVO_VERSION;
#else
  m.attr("__version__") = "unknown";
#endif
  {
    py::tuple columns(entry_columns.size());
    for (std::size_t c = 0; c < entry_columns.size(); ++c) columns[c] = entry_columns[c];
    m.attr("ENTRY_COLUMNS") = columns;
    py::tuple species_columns(species_entry_columns.size());
    for (std::size_t c = 0; c < species_entry_columns.size(); ++c)
      species_columns[c] = species_entry_columns[c];
    m.attr("SPECIES_ENTRY_COLUMNS") = species_columns;
  }
  m.attr("nxm") = tarvo::nxm;
  m.attr("npm") = tarvo::npm;
  m.attr("nx_limit") = tarvo::nx_limit;
  m.attr("ne_limit") = tarvo::ne_limit;
  m.def("_drain", &drain, py::arg("seconds"),
        "At interpreter exit: every engine call under way stops at its next step boundary, "
        "and none starts again; waits up to `seconds` for them.");
  py::module_::import("atexit").attr("register")(py::cpp_function([] { drain(10.0); }));

  const py::object file_error =
      py::register_exception<tarvo::FileError>(m, "FileError", PyExc_OSError);
  file_error.attr("__doc__") = "A file that could not be opened, written or closed.";
  const py::object parameter_error =
      py::register_exception<tarvo::ParameterError>(m, "ParameterError", PyExc_ValueError);
  parameter_error.attr("__doc__") = "A parameter, or a value derived from it, outside its limits.";
  // The arrays of sizes whose memory cannot be had: a MemoryError of Python's, under
  // a name of its own so that it does not hide the builtin in `from tarvo import *`.
  const py::object allocation_error =
      py::register_exception<tarvo::MemoryError>(m, "AllocationError", PyExc_MemoryError);
  allocation_error.attr("__doc__") =
      "The arrays of the run's sizes that the system would not give.";
  m.attr("MemoryError") = allocation_error;  // the name of tarvo 0.4

  auto grid = record_class<GridRecord>(m, "Grid", "Mesh arrays, mesh size, time stepping, modes.");
  array_field(grid, "rhoe", &tarvo::Grid::rhoe);
  array_field(grid, "ex", &tarvo::Grid::ex);
  array_field(grid, "phi", &tarvo::Grid::phi);
  array_field(grid, "a", &tarvo::Grid::a);
  int_field(grid, "nt", &tarvo::Grid::nt);
  int_field(grid, "nx", &tarvo::Grid::nx);
  int_field(grid, "nxo2", &tarvo::Grid::nxo2);
  real_field(grid, "dx", &tarvo::Grid::dx);
  real_field(grid, "xn0", &tarvo::Grid::xn0);
  real_field(grid, "rdx", &tarvo::Grid::rdx);
  real_field(grid, "dkx", &tarvo::Grid::dkx);
  real_field(grid, "dt", &tarvo::Grid::dt);
  int_field(grid, "itime", &tarvo::Grid::itime);
  real_field(grid, "yi", &tarvo::Grid::yi);
  int_field(grid, "nvx", &tarvo::Grid::nvx);
  int_field(grid, "nvy", &tarvo::Grid::nvy);
  real_field(grid, "dvx", &tarvo::Grid::dvx);
  real_field(grid, "dvy", &tarvo::Grid::dvy);
  real_field(grid, "vxm", &tarvo::Grid::vxm);
  int_field(grid, "bc_particle", &tarvo::Grid::bc_particle);
  int_field(grid, "bc_field", &tarvo::Grid::bc_field);
  int_field(grid, "ntrun", &tarvo::Grid::ntrun);

  auto part = record_class<PartRecord>(m, "Part", "Particle phase space; electrons are 1..ne.");
  array_field(part, "x", &tarvo::Part::x);
  array_field(part, "vx", &tarvo::Part::vx);

  auto phys = record_class<PhysRecord>(m, "Phys", "Species and domain parameters.");
  real_field(phys, "qe", &tarvo::Phys::qe);
  real_field(phys, "vte", &tarvo::Phys::vte);
  real_field(phys, "q_over_me", &tarvo::Phys::q_over_me);
  real_field(phys, "e_mass", &tarvo::Phys::e_mass);
  int_field(phys, "ne", &tarvo::Phys::ne);
  real_field(phys, "xload", &tarvo::Phys::xload);
  real_field(phys, "wall_left", &tarvo::Phys::wall_left);
  real_field(phys, "wall_right", &tarvo::Phys::wall_right);
  real_field(phys, "rho0", &tarvo::Phys::rho0);
  real_field(phys, "grid_length", &tarvo::Phys::grid_length);

  auto diag = record_class<DiagRecord>(m, "Diag", "Output intervals, in steps; below 1: off.");
  int_field(diag, "iout", &tarvo::Diag::iout);
  int_field(diag, "ihist", &tarvo::Diag::ihist);
  int_field(diag, "igraph", &tarvo::Diag::igraph);

  auto las = record_class<LasRecord>(
      m, "Las",
      "The external drive: ilas 0 off, 1 a0 g(t) sin(2 pi x / xlam - w0 t) with the "
      "envelope g of trise, tdel, tp, 2 the field in Simulation.drive.");
  real_field(las, "a0", &tarvo::Las::a0);
  real_field(las, "w0", &tarvo::Las::w0);
  real_field(las, "trise", &tarvo::Las::trise);
  int_field(las, "ilas", &tarvo::Las::ilas);
  real_field(las, "tdel", &tarvo::Las::tdel);
  real_field(las, "tp", &tarvo::Las::tp);
  real_field(las, "xlam", &tarvo::Las::xlam);

  py::class_<PySimulation> sim(m, "Simulation",
                               "One simulation, every record zero, writing its files into "
                               "`directory` and its console lines to sys.stdout (or nowhere "
                               "with console=False).");
  sim.def(py::init<const py::object&, bool, const py::object&>(), py::arg("directory") = ".",
          py::arg("console") = true, py::arg("threads") = py::none());
  sim.def_property(
      "threads", &PySimulation::threads,
      [](PySimulation& p, const py::object& n) { p.set_threads(n); },
      "Threads the stages run on (None: OMP_NUM_THREADS, else the processors, fewer "
      "while other work holds some of them; reading it gives the count now); the "
      "results are the same for every count.");
  sim.def_property_readonly("grid", [](const PySimulation& p) { return GridRecord{p.shared()}; });
  sim.def_property_readonly("part", [](const PySimulation& p) { return PartRecord{p.shared()}; });
  sim.def_property_readonly("phys", [](const PySimulation& p) { return PhysRecord{p.shared()}; });
  sim.def_property_readonly("diag", [](const PySimulation& p) { return DiagRecord{p.shared()}; });
  sim.def_property_readonly("las", [](const PySimulation& p) { return LasRecord{p.shared()}; });
  sim.def_property(
      "wall_potentials",
      [](PySimulation& p) { return py::make_tuple(p.sim().phi_left, p.sim().phi_right); },
      [](PySimulation& p, const py::tuple& v) {
        refuse_if_busy(*p.shared());
        if (v.size() != 2) throw py::value_error("wall_potentials: (left, right) is needed");
        p.sim().phi_left = real_value(v[0], "wall_potentials[0]");
        p.sim().phi_right = real_value(v[1], "wall_potentials[1]");
      },
      "The potentials (left, right) at which conducting walls (grid.bc_field 3) are held.");
  sim.def("_shift_walls", &PySimulation::shift_walls, py::arg("moves"), py::arg("a"), py::arg("b"),
          py::arg("gap"),
          "Adds to phi and ex the vacuum solutions that move floating walls: for each "
          "(side, d), d times the potential falling from wall node a (side 0) or b (side 1) "
          "to the other, clipped to [0, 1], and d / gap of uniform field on nodes a..b (the "
          "right wall's negated); ex[nx + 1] = 0.");
  sim.def("_add_sine_drives", &PySimulation::add_sine_drives, py::arg("table"), py::arg("t"),
          py::arg("dx"), py::arg("out"),
          "Adds the field of drives (rows of amplitude, k, omega, delay, rise, duration; "
          "duration inf: for ever) at time t on the nodes x_j = dx j to out, in double, as "
          "tarvo.Drive.field forms it.");
  sim.def("_drive_power", &PySimulation::drive_power,
          "The rate of work of the drive in the push that follows: the sum of qe E_d v at "
          "mid-push over the electrons.");
  sim.def_property_readonly(
      "drive", [](PySimulation& p) { return view(p.sim().drive); },
      "The drive's field on the nodes (a writable float32 view): made each step with las.ilas "
      "= 1, the caller's with las.ilas = 2, added to ex where the push gathers.");
  sim.def_property(
      "isnap", [](PySimulation& p) { return p.sim().isnap; },
      [](PySimulation& p, const py::object& v) {
        refuse_if_busy(*p.shared());
        p.sim().isnap = int_value(v, "isnap");
      },
      "Snapshot counter; the last digit names the next snapshot files.");
  sim.def_property(
      "sort_every", [](PySimulation& p) { return p.sim().sort_every; },
      [](PySimulation& p, const py::object& v) {
        refuse_if_busy(*p.shared());
        p.sim().sort_every = int_value(v, "sort_every");
      },
      "Every so many steps (0: never) a step first sorts the particles by cell, a stable "
      "sort: the same order on any thread count. It changes the particles' order, and "
      "with it the order of every sum over them.");

  // A caller's wish of the step (a flag of the simulation or of its runtime), refused
  // while the engine works; `then` follows a change.
  const auto wish = [&sim](const char* name, auto flag, const char* doc, auto then) {
    sim.def_property(
        name, [flag](PySimulation& p) { return flag(p.sim()); },
        [flag, then](PySimulation& p, bool v) {
          refuse_if_busy(*p.shared());
          flag(p.sim()) = v;
          then(p.sim());
        },
        doc);
  };
  const auto nothing = [](tarvo::Simulation&) {};
  wish(
      "_sums_wanted", [](tarvo::Simulation& s) -> bool& { return s.sums_wanted; },
      "Whether the caller records the next steps: a step then forms its kinetic energy and "
      "momenta in its pass (_step_energy, _momenta, _step_species) even where no history "
      "row is due. It changes no result.",
      nothing);
  wish(
      "_lend_thread", [](tarvo::Simulation& s) -> bool& { return s.rt.lend_thread; },
      "Whether the stages leave one of their threads to the caller (at least one kept), for "
      "work of its own beside the steps on a machine they would fill. The results are the "
      "same for every count.",
      nothing);
  wish(
      "_defer_potential", [](tarvo::Simulation& s) -> bool& { return s.rt.defer_potential; },
      "Whether the steps leave the potential phi to the caller, as the engine's run leaves it "
      "to its end (a caller of step() that reads no phi between its steps): _solve_potential "
      "then solves the last field's, as does setting this to False. The same bits.",
      [](tarvo::Simulation& s) {
        if (!s.rt.defer_potential) tarvo::owed_potential(s);
      });
  sim.def(
      "_solve_potential",
      [](PySimulation& p) {
        // A reader in another thread while the engine works leaves the steps alone: it
        // meets the potential of an earlier step, as during run().
        if (!p.shared()->busy.load()) tarvo::owed_potential(p.sim());
      },
      "phi of the last field where the steps left it (_defer_potential); else nothing.");
  wish(
      "_power_wanted", [](tarvo::Simulation& s) -> bool& { return s.power_wanted; },
      "Whether the caller wants the drive's power of each step: a driven step then forms "
      "_drive_power's sum in its pass, before the particles move (_step_power). It changes "
      "no result.",
      nothing);
  sim.def(
      "_step_power",
      [](PySimulation& p) -> py::object {
        const tarvo::Simulation& s = p.sim();
        if (s.last_power_step >= 0 && s.last_power_step == s.grid.itime)
          return py::float_(s.last_power);
        return py::none();
      },
      "The drive's power in this step's push as the step formed it (the bits _drive_power "
      "gave before the step), or None where it did not.");
  sim.def_property("seed", &PySimulation::seed, &PySimulation::set_seed,
                   "The run's seed, mixed into every random stream by setup (0, the default: "
                   "the program's own draws).");
  sim.def("_stream_states", &PySimulation::stream_states,
          "The random streams' states, for saving a run.");
  sim.def("_set_stream_states", &PySimulation::set_stream_states,
          "Restores the random streams' states of a saved run.");
  sim.def("parameters", &PySimulation::parameters, "The compiled-in parameter values.");
  sim.def("setup", &PySimulation::setup,
          "Checks the parameters, opens hist.data, derives dx, writes the run summary.");
  sim.def("init", &PySimulation::init, "parameters(), then setup().");
  // Each stage by its C++ name.
  const auto stage = [&sim](const char* name, void (*f)(Simulation&), const char* doc,
                            bool history = false) {
    sim.def(
        name, [f, name, history](PySimulation& p) { p.stage(f, name, history); }, doc);
  };
  stage("loadx", tarvo::loadx, "Walls, electron charge and mass, even positions.");
  stage("loadv", tarvo::loadv, "Quiet-start thermal velocities, then a shuffle.");
  stage("density", tarvo::density, "Linear charge assignment and boundary folding.");
  stage("field", tarvo::field, "Gauss's law for ex, then the potential phi.");
  stage("push", tarvo::push, "Leapfrog: accelerate every electron, then move every one.");
  stage("boundaries", tarvo::boundaries, "Wrap, reflect or re-inject electrons that left.");
  stage("diagnostics", tarvo::diagnostics, "Progress line, snapshots and history when due.", true);
  stage("plots", tarvo::plots, "The density and field snapshot files.");
  stage("histories", tarvo::histories, "One row of time and kinetic energy in hist.data.", true);
  stage("initial_pass", tarvo::initial_pass, "Step 0: load, solve the field, first output.", true);
  sim.def("step", &PySimulation::step, "One time step, itime set to the next step first.");
  sim.def("run", &PySimulation::run,
          "The initial pass, steps 1..ntrun, closing hist.data. Ctrl-C stops it at the next "
          "step boundary with KeyboardInterrupt, the records written so far kept.");
  sim.def("kinetic_energy", &PySimulation::kinetic_energy,
          "Total kinetic energy of electrons 1..ne: up to 5000 electrons rounded to a float at "
          "every term, above that chunk sums in double added in chunk order.");
  sim.def("close", &PySimulation::close, "Closes hist.data, reporting any failure.");
  // Further particle kinds, beside the electrons of part.
  sim.def("_add_species", &PySimulation::add_species, py::arg("q"), py::arg("qm"), py::arg("bc"),
          py::arg("x"), py::arg("v"), py::arg("w"), py::arg("capacity") = 0,
          "Appends a species: charge q and charge-to-mass ratio qm of a particle of weight 1, "
          "particle boundary mode bc (1 periodic, 2 reflecting, 4 absorbing), its particles.");
  sim.def(
      "_clear_species",
      [](PySimulation& p) {
        refuse_if_busy(*p.shared());
        p.sim().species.clear();
      },
      "Removes every species.");
  sim.def_property_readonly(
      "_species_count", [](PySimulation& p) { return p.sim().species.size(); },
      "The number of species.");
  sim.def(
      "_species_arrays",
      [](PySimulation& p, std::int64_t k) {
        const tarvo::Species& sp = p.species_at(k);
        return py::make_tuple(view(sp.x), view(sp.vx), view(sp.w));
      },
      "Writable views of species k's positions, velocities and weights (whole capacity).");
  sim.def(
      "_species_n", [](PySimulation& p, std::int64_t k) { return p.species_at(k).n; },
      "The particles of species k now.");
  sim.def(
      "_species_absorbed",
      [](PySimulation& p, std::int64_t k) {
        const tarvo::Species& sp = p.species_at(k);
        return py::make_tuple(sp.absorbed_left, sp.absorbed_right);
      },
      "The charge species k has lost to the left and the right wall (absorbing walls).");
  sim.def(
      "_species_absorbed_energy",
      [](PySimulation& p, std::int64_t k) {
        const tarvo::Species& sp = p.species_at(k);
        return py::make_tuple(sp.energy_left, sp.energy_right);
      },
      "The kinetic energy species k has carried to the left and the right wall.");
  sim.def(
      "_set_species_state",
      [](PySimulation& p, std::int64_t k, std::int32_t n, double left, double right,
         double energy_left, double energy_right) {
        refuse_if_busy(*p.shared());
        tarvo::Species& sp = p.species_at(k);
        if (n < 0 || static_cast<std::size_t>(n) > sp.x.size())
          throw py::value_error("species: n outside the capacity");
        sp.n = n;
        sp.last_step = -1;
        sp.absorbed_left = left;
        sp.absorbed_right = right;
        sp.energy_left = energy_left;
        sp.energy_right = energy_right;
      },
      py::arg("k"), py::arg("n"), py::arg("left"), py::arg("right"), py::arg("energy_left") = 0.0,
      py::arg("energy_right") = 0.0,
      "Sets species k's count, absorbed charges and energies (a resumed run).");
  sim.def("_append_species", &PySimulation::append_species, py::arg("k"), py::arg("x"),
          py::arg("v"), py::arg("w"),
          "Appends particles to species k (emission), its arrays grown when full.");
  sim.def("_step_energy", &PySimulation::step_energy,
          "The kinetic energy of this step's history row as the step summed it, or None.");
  sim.def("_step_species", &PySimulation::step_species,
          "Each species' (kinetic energy, momentum) as this step summed them, or None.");
  sim.def("_entry", &PySimulation::entry, py::arg("table").noconvert(), py::arg("n"),
          py::arg("fields").noconvert(), py::arg("k"), py::arg("work"), py::arg("species_tables"),
          py::arg("emitted"), py::arg("sigma0_left"), py::arg("sigma0_right"),
          py::arg("beam_bounds") = py::none(),
          "Writes the history entry of this step into table[n] (columns as ENTRY_COLUMNS; "
          "the circuit's charges less sigma0, the walls' at the start), "
          "its field into fields[k], each species' (or, with beam_bounds, each beam's of "
          "electrons beam_bounds[b] .. beam_bounds[b + 1] - 1) into row n of its table "
          "(columns as SPECIES_ENTRY_COLUMNS).");
  sim.def("_electron_range_sums", &PySimulation::range_sums, py::arg("bounds"),
          "[(kinetic energy, velocity sum)] of each run of electrons bounds[b] .. "
          "bounds[b + 1] - 1: a beam's, in a fixed order.");
  sim.def("_momenta", &PySimulation::momenta,
          "(the electrons' momentum, [each species' momentum]): sums in a fixed order.");
  sim.def("_species_energy", &PySimulation::species_energy,
          "The kinetic energy of species k: the weighted sum in a fixed order, in double.");
  sim.def(
      "__enter__", [](PySimulation& p) -> PySimulation& { return p; },
      py::return_value_policy::reference);
  sim.def("__exit__", [](PySimulation& p, const py::args&) { p.close(); });
}
