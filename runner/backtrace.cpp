#include "runner/backtrace.hpp"

#include <dwarf.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#include <unwind.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

// From the C++ runtime (as abi::__cxa_demangle). <cxxabi.h> itself is left
// out: its __cxa_throw, which this file defines, differs from the one the
// compiler declares for throw expressions.
extern "C" char* __cxa_demangle(const char* mangled, char* buffer, std::size_t* length,
                                int* status);

// The exceptions a thread is handling, laid out as the Itanium C++ ABI says
// (2.2): a header per exception, ending with the unwinder's, and the thrown
// object right after it. std::rethrow_exception raises a "dependent" header
// of its own instead, which names the object elsewhere.
namespace itanium {
struct Exception {
  void* type;
  void (*destroy)(void*);
  void (*unexpected)();
  void (*terminate)();
  Exception* next;
  int handler_count;
  int handler_switch_value;
  const unsigned char* action_record;
  const unsigned char* language_specific_data;
  void* catch_temp;
  void* adjusted;
  _Unwind_Exception unwind;
};
struct Globals {
  Exception* caught;  // innermost first
  unsigned int uncaught;
};
// "GNUCC++" and a last byte of 0: a primary exception, raised by a throw
// (1: a dependent one).
constexpr std::uint64_t PRIMARY_CLASS = 0x474e5543432b2b00;
}  // namespace itanium
extern "C" itanium::Globals* __cxa_get_globals() noexcept;

namespace test {
namespace {

constexpr int MAX_FRAMES = 128;

struct ThrowSite {
  const void* thrown = nullptr;
  std::size_t count = 0;
  std::size_t in_test = 0;
  void* frames[MAX_FRAMES];
};

thread_local ThrowSite last_throw;
// The frame of the runner's call of the test function on a test's thread (0
// elsewhere): a frame whose canonical frame address lies above it is the runner's.
thread_local std::uintptr_t test_function_frame = 0;

struct Walk {
  ThrowSite& site;
  std::uintptr_t thrower;  // the return address into the throwing function
  bool started = false;
};

_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* raw) {
  Walk& walk = *static_cast<Walk*>(raw);
  const std::uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;  // below the thread's first frame
  // Frames of the wrapped throw and of this walk come first.
  if (!walk.started && ip != walk.thrower) return _URC_NO_REASON;
  walk.started = true;
  ThrowSite& site = walk.site;
  if (site.count == MAX_FRAMES) return _URC_END_OF_STACK;
  // The unwinder gives the stack pointer of the frame at `ip`: the canonical
  // frame address of the one it called, which ran inside the test function
  // when that lies below call_test_function's frame.
  if (site.count > 0 && site.in_test == site.count - 1 && test_function_frame != 0 &&
      _Unwind_GetCFA(context) <= test_function_frame) {
    site.in_test = site.count;
  }
  site.frames[site.count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

// Without the " [clone .cold]" of a function's split-off part.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> readable(
      __cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  std::string text = status == 0 && readable ? readable.get() : name;
  return text.substr(0, text.find(" [clone "));
}

struct Symbol {
  std::string name;  // empty: unknown
  std::string file;  // empty: no line information
  int line = 0;
  int column = 0;
};

// Maps addresses to functions and source positions through the debug
// information of the loaded modules. One per process, used under its lock.
class Symbolizer {
 public:
  Symbolizer() {
    static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo,
                                             nullptr, nullptr};
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr) return;
    if (dwfl_linux_proc_report(dwfl_, getpid()) != 0 ||
        dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~Symbolizer() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // The functions at `pc`, innermost (inlined) first.
  std::vector<Symbol> symbols(Dwarf_Addr pc) const {
    Dwfl_Module* module = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (module == nullptr) return {Symbol{}};
    Dwarf_Addr bias = 0;
    Dwarf_Die* unit = unit_at(module, pc, &bias);
    Symbol innermost;
    if (Dwarf_Line* line = unit != nullptr ? dwarf_getsrc_die(unit, pc - bias) : nullptr) {
      if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) innermost.file = file;
      dwarf_lineno(line, &innermost.line);
      dwarf_linecol(line, &innermost.column);
    }
    std::vector<Symbol> found =
        unit != nullptr ? inlined_chain(unit, pc - bias, innermost) : std::vector{innermost};
    // The symbol table names the outermost function in full, where the
    // debug information may give a lambda's bare "operator()".
    GElf_Sym sym;
    GElf_Off offset = 0;
    if (const char* name =
            dwfl_module_addrinfo(module, pc, &offset, &sym, nullptr, nullptr, nullptr)) {
      found.back().name = demangled(name);
    }
    return found;
  }

 private:
  // The compilation unit holding `pc`. Without .debug_aranges (clang leaves
  // them out) the module's units are searched one by one.
  static Dwarf_Die* unit_at(Dwfl_Module* module, Dwarf_Addr pc, Dwarf_Addr* bias) {
    if (Dwarf_Die* unit = dwfl_module_addrdie(module, pc, bias)) return unit;
    Dwarf_Die* unit = nullptr;
    while ((unit = dwfl_module_nextcu(module, unit, bias)) != nullptr) {
      if (dwarf_haspc(unit, pc - *bias) == 1) return unit;
    }
    return nullptr;
  }

  static std::string die_name(Dwarf_Die* die) {
    Dwarf_Attribute attribute;
    for (unsigned name : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
      if (Dwarf_Attribute* linkage = dwarf_attr_integrate(die, name, &attribute)) {
        if (const char* text = dwarf_formstring(linkage)) return demangled(text);
      }
    }
    const char* plain = dwarf_diename(die);
    return plain != nullptr ? plain : "";
  }

  static int attribute_number(Dwarf_Die* die, unsigned name) {
    Dwarf_Attribute attribute;
    Dwarf_Word value = 0;
    if (dwarf_attr(die, name, &attribute) == nullptr || dwarf_formudata(&attribute, &value) != 0) {
      return -1;
    }
    return static_cast<int>(value);
  }

  // The function at `pc` and the functions inlined into it there, innermost
  // first, each at its own position: `innermost` for the first, then each
  // call site of the one inside it.
  static std::vector<Symbol> inlined_chain(Dwarf_Die* unit, Dwarf_Addr address, Symbol innermost) {
    // The innermost scope at `address`, then the scopes it is nested in as
    // the code is laid out (inlined calls included).
    Dwarf_Die* scopes = nullptr;
    int count = dwarf_getscopes(unit, address, &scopes);
    if (count > 0) {
      Dwarf_Die innermost_scope = scopes[0];
      std::free(scopes);
      scopes = nullptr;
      count = dwarf_getscopes_die(&innermost_scope, &scopes);
    }
    std::vector<Symbol> chain;
    Symbol at = std::move(innermost);
    Dwarf_Files* files = nullptr;
    std::size_t file_count = 0;
    bool outermost_found = false;
    for (int i = 0; i < count && !outermost_found; ++i) {
      Dwarf_Die* scope = &scopes[i];
      const int tag = dwarf_tag(scope);
      if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) continue;
      at.name = die_name(scope);
      chain.push_back(at);
      outermost_found = tag == DW_TAG_subprogram;
      at = Symbol{};
      const int file_index = attribute_number(scope, DW_AT_call_file);
      if (files != nullptr || dwarf_getsrcfiles(unit, &files, &file_count) == 0) {
        if (file_index >= 0 && static_cast<std::size_t>(file_index) < file_count) {
          if (const char* file =
                  dwarf_filesrc(files, static_cast<std::size_t>(file_index), nullptr, nullptr)) {
            at.file = file;
          }
        }
      }
      at.line = std::max(attribute_number(scope, DW_AT_call_line), 0);
      at.column = std::max(attribute_number(scope, DW_AT_call_column), 0);
    }
    // Code inlined into a part of a function that the debug information
    // does not place in it (a ".cold" part): the symbol table names it.
    if (!outermost_found) chain.push_back(at);
    std::free(scopes);
    return chain;
  }

  Dwfl* dwfl_ = nullptr;
};

std::mutex symbolizer_lock;

const Symbolizer& symbolizer() {
  static const Symbolizer instance;
  return instance;
}

// The frame that ran the throw statement: its return address minus one, so
// that a call at the very end of a function still maps into that function.
Dwarf_Addr call_site(void* return_address) {
  return reinterpret_cast<Dwarf_Addr>(return_address) - 1;
}

void append_frame(std::string& out, std::size_t index, void* address,
                  const std::vector<Symbol>& symbols, BacktraceStyle style) {
  constexpr std::string_view AT = "             at ";
  const std::string address_pad(style == BacktraceStyle::Full ? 18 : 0, ' ');
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    char head[64];
    if (i > 0) {
      std::snprintf(head, sizeof head, "      %s",
                    style == BacktraceStyle::Full ? "                     " : "");
    } else if (style == BacktraceStyle::Full) {
      std::snprintf(head, sizeof head, "%4zu: %18p - ", index, address);
    } else {
      std::snprintf(head, sizeof head, "%4zu: ", index);
    }
    out += head;
    out += symbols[i].name.empty() ? "<unknown>" : symbols[i].name;
    out += '\n';
    if (!symbols[i].file.empty()) {
      out += address_pad;
      out.append(AT);
      // Appended piece by piece: g++ 12 at -O3 misreports "literal" + temporary string
      // (-Wrestrict).
      out.append(symbols[i].file).append(":").append(std::to_string(symbols[i].line));
      if (symbols[i].column != 0) out.append(":").append(std::to_string(symbols[i].column));
      out += '\n';
    }
  }
}

}  // namespace

BacktraceStyle backtrace_style() {
  static const BacktraceStyle style = backtrace_variable();
  return style;
}

std::optional<ThrowBacktrace> handled_exception_backtrace() {
  const itanium::Exception* handled = __cxa_get_globals()->caught;
  const ThrowSite& site = last_throw;
  if (handled == nullptr || handled->unwind.exception_class != itanium::PRIMARY_CLASS ||
      site.count == 0 || site.thrown != &handled->unwind + 1) {
    return std::nullopt;
  }
  return ThrowBacktrace{{site.frames, site.frames + site.count}, site.in_test};
}

bool handling_cxx_exception() {
  const itanium::Exception* handled = __cxa_get_globals()->caught;
  return handled != nullptr &&
         (handled->unwind.exception_class & ~std::uint64_t{0xff}) == itanium::PRIMARY_CLASS;
}

std::string format_backtrace(const ThrowBacktrace& trace, BacktraceStyle style) {
  std::string out = "stack backtrace:\n";
  std::lock_guard lock(symbolizer_lock);
  const Symbolizer& symbols = symbolizer();
  // The short form ends above the runner's call of the test function.
  const std::size_t shown = style == BacktraceStyle::Short
                                ? std::min(trace.in_test, trace.frames.size())
                                : trace.frames.size();
  for (std::size_t i = 0; i < shown; ++i) {
    append_frame(out, i, trace.frames[i], symbols.symbols(call_site(trace.frames[i])), style);
  }
  if (style == BacktraceStyle::Short) {
    out +=
        "note: Some details are omitted, run with `TEST_BACKTRACE=full` for a verbose "
        "backtrace.\n";
  }
  return out;
}

void record_throw(void* thrown, void* thrower) {
  if (backtrace_style() == BacktraceStyle::Off) return;
  ThrowSite& site = last_throw;
  site.thrown = thrown;
  site.count = 0;
  site.in_test = 0;
  Walk walk{site, reinterpret_cast<std::uintptr_t>(thrower)};
  _Unwind_Backtrace(record_frame, &walk);
  if (test_function_frame == 0) site.in_test = site.count;
}

void mark_test_function_frame(const void* frame) {
  test_function_frame = reinterpret_cast<std::uintptr_t>(frame);
}

}  // namespace test
