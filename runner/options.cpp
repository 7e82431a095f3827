/*
 * Turns the command-line arguments and a few environment variables into Options. match_args first
 * sorts each argument into per-option value lists or the free filters, without interpreting any
 * value. parse_options then reads those lists by display name, checks each value, and refuses
 * options that need -Z unstable-options when it is absent. Bad arguments come back as UsageError,
 * while malformed TEST_TIME_* or TEST_SHUFFLE_SEED values raise runtime::Panic. parse_unsigned is
 * the one number parser for flags and variables alike.
 */
#include "runner/options.hpp"

#include <array>
#include <cstdlib>
#include <string_view>

#include "tarvine/panic.hpp"

namespace test {
namespace {

enum class Arg { No, Yes };

struct OptionSpec {
  std::string_view long_name;  // empty for the short-only -Z
  char short_name;             // 0 when there is none
  Arg arg;
  // True only for skip, the one option that may be given more than once.
  bool multi;
};

// An entry's position is its index into Matches::values. Every name parse_options asks for must
// appear here, or Matches::index aborts. Long names match exactly, with no prefix abbreviation.
constexpr std::array<OptionSpec, 24> SPECS = {{
    {"include-ignored", 0, Arg::No, false},
    {"ignored", 0, Arg::No, false},
    {"force-run-in-process", 0, Arg::No, false},
    {"exclude-should-panic", 0, Arg::No, false},
    {"test", 0, Arg::No, false},
    {"bench", 0, Arg::No, false},
    {"list", 0, Arg::No, false},
    {"fail-fast", 0, Arg::No, false},
    {"help", 'h', Arg::No, false},
    {"logfile", 0, Arg::Yes, false},
    {"no-capture", 0, Arg::No, false},
    {"nocapture", 0, Arg::No, false},
    {"test-threads", 0, Arg::Yes, false},
    {"skip", 0, Arg::Yes, true},
    {"quiet", 'q', Arg::No, false},
    {"exact", 0, Arg::No, false},
    {"color", 0, Arg::Yes, false},
    {"format", 0, Arg::Yes, false},
    {"show-output", 0, Arg::No, false},
    {"", 'Z', Arg::Yes, false},
    {"report-time", 0, Arg::No, false},
    {"ensure-time", 0, Arg::No, false},
    {"shuffle", 0, Arg::No, false},
    {"shuffle-seed", 0, Arg::Yes, false},
}};

// -Z has no long name, so it is looked up, and named in errors, as "Z".
std::string display_name(const OptionSpec& spec) {
  return spec.long_name.empty() ? std::string(1, spec.short_name) : std::string(spec.long_name);
}

// What the command line said, before any value is interpreted.
struct Matches {
  // A flag adds one empty string per occurrence, so presence means a non-empty list.
  std::array<std::vector<std::string>, SPECS.size()> values;  // "" for a flag
  std::vector<std::string> free;

  bool present(std::string_view name) const { return !values[index(name)].empty(); }
  // Answers the first value. match_args rejects repeats of every option but skip, so for those it
  // is the only one.
  std::optional<std::string> value(std::string_view name) const {
    const auto& all = values[index(name)];
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  static std::size_t index(std::string_view name) {
    for (std::size_t i = 0; i < SPECS.size(); ++i) {
      if (display_name(SPECS[i]) == name) return i;
    }
    std::abort();  // a name this file does not define
  }
};

// Answers an error message, or nothing when every argument was sorted.
std::optional<std::string> match_args(const std::vector<std::string>& args, Matches& m) {
  auto find = [](auto predicate) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < SPECS.size(); ++i) {
      if (predicate(SPECS[i])) return i;
    }
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      m.free.insert(m.free.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // The size check keeps a bare "--" out; "--" itself was handled above. "--color=never" splits
    // at the first '=' into name and value, while "--help=x" is an error.
    if (arg.size() > 2 && arg.starts_with("--")) {
      std::string name = arg.substr(2);
      std::optional<std::string> inline_value;
      if (auto eq = name.find('='); eq != std::string::npos) {
        inline_value = name.substr(eq + 1);
        name.resize(eq);
      }
      auto id =
          find([&](const OptionSpec& s) { return !s.long_name.empty() && s.long_name == name; });
      if (!id) return "Unrecognized option: '" + name + "'";
      if (SPECS[*id].arg == Arg::No) {
        if (inline_value) return "Option '" + name + "' does not take an argument";
        m.values[*id].emplace_back();
      } else if (inline_value) {
        m.values[*id].push_back(*inline_value);
      } else if (i + 1 < args.size()) {
        // The next argument is taken even when it starts with '-': "--skip --exact" makes
        // "--exact" a skip filter.
        m.values[*id].push_back(args[++i]);
      } else {
        return "Argument to option '" + name + "' missing";
      }
      continue;
    }
    // A cluster such as "-qh" sets both flags. An option taking a value takes the rest of the
    // cluster, as in "-Zunstable-options", or the next argument when it ends the cluster. A lone
    // "-" falls through as a filter.
    if (arg.size() > 1 && arg[0] == '-' && arg != "--") {
      for (std::size_t c = 1; c < arg.size(); ++c) {
        auto id = find([&](const OptionSpec& s) { return s.short_name == arg[c]; });
        if (!id) return "Unrecognized option: '" + std::string(1, arg[c]) + "'";
        if (SPECS[*id].arg == Arg::No) {
          m.values[*id].emplace_back();
        } else if (c + 1 < arg.size()) {
          m.values[*id].push_back(arg.substr(c + 1));
          break;
        } else if (i + 1 < args.size()) {
          m.values[*id].push_back(args[++i]);
        } else {
          return "Argument to option '" + display_name(SPECS[*id]) + "' missing";
        }
      }
      continue;
    }
    m.free.push_back(arg);
  }
  // Repeats are checked after every argument is read, so the error names the first repeated option
  // in table order, not command-line order.
  for (std::size_t id = 0; id < SPECS.size(); ++id) {
    if (!SPECS[id].multi && m.values[id].size() > 1) {
      return "Option '" + display_name(SPECS[id]) + "' given more than once";
    }
  }
  return std::nullopt;
}

// Unset gives nothing; a variable set to an empty value gives an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// "WARN_MS,CRIT_MS" from the environment, or the default.
TimeThreshold threshold_from_env(const char* name, TimeThreshold fallback) {
  // TEST_TIME_UNIT=500,2000 gives warn 500 ms and critical 2000 ms. Only the first comma splits,
  // so "500,2000,3" leaves "2000,3" as the second part, which fails to parse and panics.
  auto text = env(name);
  if (!text) return fallback;
  auto comma = text->find(',');
  if (comma == std::string::npos) {
    runtime::panic(std::string("Duration variable ") + name +
                   " expected to have 2 numbers separated by comma, but got " + *text);
  }
  auto number = [&](const std::string& part) {
    auto parsed = parse_unsigned(part, UINT64_MAX);
    if (!std::holds_alternative<std::uint64_t>(parsed)) {
      runtime::panic(std::string("Duration value in variable ") + name +
                     " is expected to be a number, but got " + part);
    }
    return std::chrono::milliseconds(std::get<std::uint64_t>(parsed));
  };
  TimeThreshold result{number(text->substr(0, comma)), number(text->substr(comma + 1))};
  // Equal warn and critical times are accepted.
  if (result.warn > result.critical) {
    runtime::panic("Test execution warn time should be less or equal to the critical time");
  }
  return result;
}

std::string unstable_flag_error(std::string_view name) {
  return "The \"" + std::string(name) +
         "\" flag is only accepted on the nightly compiler with -Z unstable-options";
}

}  // namespace

// Every type other than unit and doctest uses the integration thresholds.
const TimeThreshold& TimeOptions::threshold(TestType type) const {
  switch (type) {
    case TestType::UnitTest:
      return unit;
    case TestType::DocTest:
      return doctest;
    default:
      return integration;
  }
}

// Accepts decimal digits with one optional leading '+'; a minus sign, spaces and other bases are
// invalid. Scanning continues after an overflow, so a later bad digit still reports "invalid
// digit".
std::variant<std::uint64_t, std::string> parse_unsigned(const std::string& text,
                                                        std::uint64_t max) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A lone "+" is reported as an invalid digit rather than as empty.
  if (digits.empty()) return std::string("invalid digit found in string");
  std::uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // The test value > (max - digit) / 10 means value * 10 + digit would exceed max. With max 100,
    // "100" passes (10 > 10 is false) but "101" fails (10 > 9).
    if (value > (max - digit) / 10) too_large = true;
    if (!too_large) value = value * 10 + digit;
  }
  if (too_large) return std::string("number too large to fit in target type");
  return value;
}

std::variant<Options, HelpRequested, UsageError> parse_options(
    const std::vector<std::string>& args) {
  Matches m;
  if (auto error = match_args(args, m)) return UsageError{*error};
  // Help returns before any value is checked, so "--help --color=bad" still prints the usage text;
  // only errors found by match_args come first.
  if (m.present("help")) return HelpRequested{};

  bool allow_unstable = false;
  if (auto z = m.value("Z")) {
    if (*z != "unstable-options") return UsageError{"Unrecognized option to `Z`"};
    allow_unstable = true;
  }
  // Sets `flag` from an option that needs -Z unstable-options; answers the
  // error when it is given without.
  auto unstable_flag = [&](std::string_view name, bool& flag) -> std::optional<UsageError> {
    flag = m.present(name);
    if (flag && !allow_unstable) return UsageError{unstable_flag_error(name)};
    return std::nullopt;
  };

  Options o;
  // Parsed only for the -Z check; its value is not used.
  bool in_process = false;  // tests always run in this process
  if (auto error = unstable_flag("force-run-in-process", in_process)) return *error;
  if (auto error = unstable_flag("exclude-should-panic", o.exclude_should_panic)) return *error;

  bool report_time = false;
  bool ensure_time = false;
  if (auto error = unstable_flag("report-time", report_time)) return *error;
  if (auto error = unstable_flag("ensure-time", ensure_time)) return *error;
  // Time options exist only when either flag is given; thresholds start from TimeOptions' defaults
  // and each variable may replace one.
  if (report_time || ensure_time) {
    TimeOptions time;
    time.error_on_excess = ensure_time;
    time.unit = threshold_from_env("TEST_TIME_UNIT", time.unit);
    time.integration = threshold_from_env("TEST_TIME_INTEGRATION", time.integration);
    time.doctest = threshold_from_env("TEST_TIME_DOCTEST", time.doctest);
    o.time_options = time;
  }

  if (auto error = unstable_flag("shuffle", o.shuffle)) return *error;
  // TEST_SHUFFLE is read only with -Z and without --shuffle; any value but "0" enables shuffling,
  // an empty one included.
  if (!o.shuffle && allow_unstable) {
    auto value = env("TEST_SHUFFLE");
    o.shuffle = value && *value != "0";
  }
  if (auto seed = m.value("shuffle-seed")) {
    if (!allow_unstable) {
      return UsageError{
          "The \"shuffle-seed\" option is only accepted on the nightly compiler with -Z "
          "unstable-options"};
    }
    auto parsed = parse_unsigned(*seed, UINT64_MAX);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
      return UsageError{"argument for --shuffle-seed must be a number (error: " + *reason + ")"};
    }
    o.shuffle_seed = std::get<std::uint64_t>(parsed);
  }
  // TEST_SHUFFLE_SEED is read only with -Z and without --shuffle-seed. A malformed value panics
  // instead of giving a UsageError. A seed does not itself set o.shuffle.
  if (!o.shuffle_seed && allow_unstable) {
    if (auto value = env("TEST_SHUFFLE_SEED")) {
      auto parsed = parse_unsigned(*value, UINT64_MAX);
      if (!std::holds_alternative<std::uint64_t>(parsed)) {
        runtime::panic("TEST_SHUFFLE_SEED is `" + *value + "`, should be a number.");
      }
      o.shuffle_seed = std::get<std::uint64_t>(parsed);
    }
  }

  bool include_ignored = m.present("include-ignored");
  bool quiet = m.present("quiet");
  o.filter_exact = m.present("exact");
  o.list = m.present("list");
  o.skip = m.values[Matches::index("skip")];
  // Tests run unless --bench is given without --test.
  o.run_tests = !m.present("bench") || m.present("test");

  if (include_ignored && m.present("ignored")) {
    return UsageError{"the options --include-ignored and --ignored are mutually exclusive"};
  }
  o.run_ignored = include_ignored        ? RunIgnored::Yes
                  : m.present("ignored") ? RunIgnored::Only
                                         : RunIgnored::No;
  o.filters = m.free;
  o.logfile = m.value("logfile");

  o.nocapture = m.present("nocapture") || m.present("no-capture");
  if (!o.nocapture) {
    auto value = env("TEST_NOCAPTURE");
    // As with TEST_SHUFFLE, any value but "0" turns capture off.
    o.nocapture = value && *value != "0";
  }

  if (auto threads = m.value("test-threads")) {
    // The bound is SIZE_MAX, so the value always fits the size_t field after the cast.
    auto parsed = parse_unsigned(*threads, SIZE_MAX);
    if (auto* reason = std::get_if<std::string>(&parsed)) {
      return UsageError{"argument for --test-threads must be a number > 0 (error: " + *reason +
                        ")"};
    }
    if (std::get<std::uint64_t>(parsed) == 0) {
      return UsageError{"argument for --test-threads must not be 0"};
    }
    o.test_threads = static_cast<std::size_t>(std::get<std::uint64_t>(parsed));
  }

  if (auto color = m.value("color")) {
    if (*color == "auto") {
      o.color = ColorConfig::Auto;
    } else if (*color == "always") {
      o.color = ColorConfig::Always;
    } else if (*color == "never") {
      o.color = ColorConfig::Never;
    } else {
      return UsageError{"argument for --color must be auto, always, or never (was " + *color + ")"};
    }
  }

  // --quiet matters only without --format; "-q --format pretty" prints pretty output.
  auto format = m.value("format");
  if (!format) {
    o.format = quiet ? OutputFormat::Terse : OutputFormat::Pretty;
  } else if (*format == "pretty") {
    o.format = OutputFormat::Pretty;
  } else if (*format == "terse") {
    o.format = OutputFormat::Terse;
  } else if (*format == "json" || *format == "junit") {
    if (!allow_unstable) {
      return UsageError{"The \"" + *format +
                        "\" format is only accepted on the nightly compiler with -Z "
                        "unstable-options"};
    }
    o.format = *format == "json" ? OutputFormat::Json : OutputFormat::Junit;
  } else {
    return UsageError{"argument for --format must be pretty, terse, json or junit (was " + *format +
                      ")"};
  }

  o.display_output = m.present("show-output");
  // fail-fast is checked last, so any earlier error is reported first.
  if (auto error = unstable_flag("fail-fast", o.fail_fast)) return *error;
  return o;
}

std::optional<std::string> environment_variable(const char* name) { return env(name); }

// An unparsable or too large TEST_MIN_STACK is silently ignored; "0" is returned as 0.
std::optional<std::size_t> min_stack_variable() {
  auto value = env("TEST_MIN_STACK");
  if (!value) return std::nullopt;
  auto parsed = parse_unsigned(*value, SIZE_MAX);
  if (!std::holds_alternative<std::uint64_t>(parsed)) return std::nullopt;
  return static_cast<std::size_t>(std::get<std::uint64_t>(parsed));
}

BacktraceStyle backtrace_variable() {
  auto value = env("TEST_BACKTRACE");
  // Any value other than "0" or "full" gives the short style.
  if (!value || *value == "0") return BacktraceStyle::Off;
  return *value == "full" ? BacktraceStyle::Full : BacktraceStyle::Short;
}

}  // namespace test
