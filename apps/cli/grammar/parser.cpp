#include "cli/grammar/parser.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "cli/grammar/help.h"
#include "cli/grammar/value_lists.h"
#include "format/utf8.h"

namespace quelp::cli {

const MatchedArg* ArgMatches::find(std::string_view id) const {
  for (const MatchedArg& m : args)
    if (m.def->id == id) return &m;
  return nullptr;
}

std::string_view ArgMatches::subcommand_name() const {
  return subcommand ? subcommand->command->name : std::string_view{};
}

int ParseError::exit_status() const {
  return kind == ParseErrorKind::DisplayHelp || kind == ParseErrorKind::DisplayVersion ? 0 : 2;
}

bool ParseError::to_stdout() const { return exit_status() == 0; }

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

namespace {

constexpr std::string_view kTryHelp = "\n\nFor more information, try '--help'.\n";

std::string error_text(std::string_view message, const std::string* usage) {
  std::string out = "error: ";
  out += message;
  if (usage) {
    out += "\n\nUsage: ";
    out += *usage;
  }
  out += kTryHelp;
  return out;
}

std::string quoted_list(std::string_view label, std::span<const PossibleValue> values) {
  std::string out = "\n  [";
  out += label;
  out += ": ";
  bool first = true;
  for (const PossibleValue& v : values) {
    if (v.hidden) continue;
    if (!first) out += ", ";
    first = false;
    out += v.name;
  }
  out += ']';
  return out;
}

// ---- Values ----

struct Refusal {
  ParseErrorKind kind;
  std::string reason;  // after "invalid value '...' for '...': "
};

std::expected<std::int64_t, std::string> parse_integer(std::string_view text, bool allow_plus, bool allow_minus) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' && allow_plus) {
    digits.remove_prefix(1);
  } else if (digits.front() == '-' && allow_minus) {
    negative = true;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    int d = c - '0';
    if (negative) {
      if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10)
        return std::unexpected("number too small to fit in target type");
      value = value * 10 - d;
    } else {
      if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10)
        return std::unexpected("number too large to fit in target type");
      value = value * 10 + d;
    }
  }
  return value;
}

std::expected<void, std::string> check_range(std::string_view text, std::int64_t min, std::int64_t max) {
  auto value = parse_integer(text, false, true);
  if (!value) return std::unexpected(value.error());
  if (*value < min || *value > max)
    return std::unexpected(std::to_string(*value) + " is not in " + std::to_string(min) + "..=" + std::to_string(max));
  return {};
}

}  // namespace

std::expected<std::uint64_t, std::string> parse_count_value(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    unsigned d = static_cast<unsigned>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return std::unexpected("number too large to fit in target type");
    value = value * 10 + d;
  }
  return value;
}

std::expected<double, std::string> parse_real_value(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  std::string_view number = text;
  if (number.front() == '+') number.remove_prefix(1);
  const std::unexpected<std::string> invalid{"invalid float literal"};
  // One sign at most, and no "nan(...)" payload.
  if (number.empty() || number.front() == '+' || (number.size() > 1 && number[0] == '-' && number[1] == '+') ||
      number.find('(') != std::string_view::npos)
    return invalid;
  double value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::general);
  if (ec != std::errc{} || end != number.data() + number.size()) return invalid;
  return value;
}

std::expected<std::int64_t, std::string> parse_bounded_value(std::string_view text, ValueKind kind) {
  std::int64_t min = 0, max = 0;
  switch (kind) {
    case ValueKind::Unsigned16: max = 65535; break;
    case ValueKind::Unsigned32: max = 4294967295; break;
    case ValueKind::Signed32: min = -2147483648LL; max = 2147483647; break;
    default: return std::unexpected("not a whole number");
  }
  if (auto ok = check_range(text, min, max); !ok) return std::unexpected(ok.error());
  return *parse_integer(text, false, true);
}

namespace {

// Checks one value of `arg` as it is matched.
std::expected<void, Refusal> check_value(const ArgDef& arg, std::string_view value) {
  if (arg.kind == ValueKind::Path) return {};
  if (!format::is_valid_utf8(value)) {
    if (arg.kind == ValueKind::Choice) return std::unexpected(Refusal{ParseErrorKind::InvalidValue, {}});
    return std::unexpected(Refusal{ParseErrorKind::ValueValidation, "invalid UTF-8 was detected"});
  }
  switch (arg.kind) {
    case ValueKind::Choice:
      for (const PossibleValue& v : arg.values)
        if (v.name == value) return {};
      return std::unexpected(Refusal{ParseErrorKind::InvalidValue, {}});
    case ValueKind::Unsigned16:
    case ValueKind::Unsigned32:
    case ValueKind::Signed32:
      if (auto r = parse_bounded_value(value, arg.kind); !r)
        return std::unexpected(Refusal{ParseErrorKind::ValueValidation, r.error()});
      return {};
    case ValueKind::Count:
      if (auto r = parse_count_value(value); !r)
        return std::unexpected(Refusal{ParseErrorKind::ValueValidation, r.error()});
      return {};
    case ValueKind::Real:
      if (auto r = parse_real_value(value); !r)
        return std::unexpected(Refusal{ParseErrorKind::ValueValidation, r.error()});
      return {};
    case ValueKind::Stars:
      if (auto r = parse_stars_value(value); !r)
        return std::unexpected(Refusal{ParseErrorKind::ValueValidation, r.error()});
      return {};
    default:
      return {};
  }
}

std::string refusal_text(const ArgDef& arg, std::string_view value, const Refusal& refusal) {
  std::string shown = format::to_utf8_lossy(value);
  std::string message;
  if (arg.hide_env_value)  // a credential is never shown, not even refused
    return error_text("invalid value for '" + arg_display(arg) + "': " + refusal.reason, nullptr);
  if (refusal.kind == ParseErrorKind::InvalidValue) {
    if (value.empty())
      message = "a value is required for '" + arg_display(arg) + "' but none was supplied";
    else
      message = "invalid value '" + shown + "' for '" + arg_display(arg) + "'";
    message += quoted_list("possible values", arg.values);
  } else {
    message = "invalid value '" + shown + "' for '" + arg_display(arg) + "': " + refusal.reason;
  }
  return error_text(message, nullptr);
}

struct Frame {
  const CommandDef* cmd;
  ArgMatches* matches;
  bool own_arg_found = false;  // an argument was taken for this command
  std::size_t positional = 0;  // index of the next positional to fill
};

class Parser {
 public:
  Parser(const CommandDef& top, std::span<const std::string> words, const EnvLookup& env)
      : top_(top), words_(words), env_(env) {}

  std::expected<ArgMatches, ParseError> run() {
    ArgMatches root;
    root.command = &top_;
    frames_.push_back({&top_, &root});
    for (i_ = 0; i_ < words_.size(); ++i_) {
      const std::string& word = words_[i_];
      if (!trailing_ && word == "--") {
        trailing_ = true;
      } else if (!trailing_ && word.size() > 2 && word.starts_with("--")) {
        if (auto r = long_option(std::string_view(word).substr(2)); !r) return std::unexpected(r.error());
      } else if (!trailing_ && word.size() > 1 && word[0] == '-') {
        if (auto r = short_options(word); !r) return std::unexpected(r.error());
      } else {
        if (auto r = plain_word(word); !r) return std::unexpected(r.error());
      }
    }
    for (std::size_t j = frames_.size(); j-- > 0;)
      if (auto r = finish(j); !r) return std::unexpected(r.error());
    return root;
  }

 private:
  using Result = std::expected<void, ParseError>;

  std::vector<const CommandDef*> path(std::size_t depth) const {
    std::vector<const CommandDef*> p;
    for (std::size_t j = 0; j <= depth; ++j) p.push_back(frames_[j].cmd);
    return p;
  }
  std::string usage(std::size_t depth) const { return render_usage(path(depth)); }
  std::string usage() const { return usage(frames_.size() - 1); }

  std::unexpected<ParseError> fail(ParseErrorKind kind, std::string text) const {
    return std::unexpected(ParseError{kind, std::move(text)});
  }
  std::unexpected<ParseError> fail_with_usage(ParseErrorKind kind, std::string_view message) const {
    std::string u = usage();
    return fail(kind, error_text(message, &u));
  }
  std::unexpected<ParseError> help(bool long_form) const {
    return fail(ParseErrorKind::DisplayHelp, render_help(path(frames_.size() - 1), long_form, env_));
  }

  // An option of the current command, or a global option of one above it.
  struct Found {
    const ArgDef* arg = nullptr;
    std::size_t owner = 0;
  };
  Found find_option(std::string_view long_name, char short_name) const {
    for (std::size_t j = frames_.size(); j-- > 0;) {
      for (const ArgDef& a : frames_[j].cmd->args) {
        if (a.is_positional || (j + 1 != frames_.size() && !a.is_global)) continue;
        if (short_name ? a.short_name == short_name : (!a.long_name.empty() && a.long_name == long_name))
          return {&a, j};
      }
    }
    return {};
  }

  Result record(const Found& found, std::optional<std::string> value) {
    const ArgDef& arg = *found.arg;
    ArgMatches& owner = *frames_[found.owner].matches;
    frames_.back().own_arg_found = true;
    if (value) {
      if (auto ok = check_value(arg, *value); !ok)
        return fail(ok.error().kind, refusal_text(arg, *value, ok.error()));
    }
    MatchedArg* matched = nullptr;
    for (MatchedArg& m : owner.args)
      if (m.def == &arg) matched = &m;
    if (matched && arg.action != ArgAction::Append && !arg.takes_many)
      return fail_with_usage(ParseErrorKind::ArgumentConflict,
                             "the argument '" + arg_display(arg) + "' cannot be used multiple times");
    if (!matched) {
      owner.args.push_back({&arg, {}, ValueSource::CommandLine});
      matched = &owner.args.back();
    }
    if (value) matched->values.push_back(std::move(*value));
    return {};
  }

  // The value of an option: the text after "=", else the next word, whatever
  // it looks like.
  std::expected<std::string, ParseError> option_value(const ArgDef& arg, std::optional<std::string_view> inline_value) {
    if (inline_value) return std::string(*inline_value);
    if (i_ + 1 < words_.size()) return words_[++i_];
    std::string message = "a value is required for '" + arg_display(arg) + "' but none was supplied";
    if (arg.kind == ValueKind::Choice) message += quoted_list("possible values", arg.values);
    return fail(ParseErrorKind::InvalidValue, error_text(message, nullptr));
  }

  Result long_option(std::string_view text) {
    std::optional<std::string_view> inline_value;
    std::string_view name = text;
    if (std::size_t eq = text.find('='); eq != std::string_view::npos) {
      name = text.substr(0, eq);
      inline_value = text.substr(eq + 1);
    }
    Found found = find_option(name, 0);
    if (!found.arg) {
      if (name == "help" && !inline_value) return help(true);
      if (name == "version" && !inline_value && frames_.size() == 1 && !top_.version.empty())
        return fail(ParseErrorKind::DisplayVersion, render_version(top_));
      return fail_with_usage(ParseErrorKind::UnknownArgument,
                             "unexpected argument '--" + format::to_utf8_lossy(name) + "' found");
    }
    if (found.arg->kind == ValueKind::None) {
      if (inline_value)
        return fail_with_usage(ParseErrorKind::TooManyValues, "unexpected value '" +
                                                                  format::to_utf8_lossy(*inline_value) + "' for '" +
                                                                  arg_display(*found.arg) +
                                                                  "' found; no more were expected");
      return record(found, std::nullopt);
    }
    auto value = option_value(*found.arg, inline_value);
    if (!value) return std::unexpected(value.error());
    return record(found, std::move(*value));
  }

  Result short_options(std::string_view word) {
    for (std::size_t k = 1; k < word.size();) {
      char c = word[k];
      Found found = static_cast<unsigned char>(c) < 0x80 ? find_option({}, c) : Found{};
      if (!found.arg) {
        if (c == 'h') return help(false);
        if (c == 'V' && frames_.size() == 1 && !top_.version.empty())
          return fail(ParseErrorKind::DisplayVersion, render_version(top_));
        auto character = format::decode_utf8(word, k);
        std::size_t len = character ? character->length : 1;
        return fail_with_usage(ParseErrorKind::UnknownArgument,
                               "unexpected argument '-" + format::to_utf8_lossy(word.substr(k, len)) + "' found");
      }
      if (found.arg->kind == ValueKind::None) {
        if (auto r = record(found, std::nullopt); !r) return r;
        ++k;
        continue;
      }
      std::string_view rest = word.substr(k + 1);
      if (!rest.empty() && rest.front() == '=') rest.remove_prefix(1);
      auto value = option_value(*found.arg, rest.empty() ? std::nullopt : std::optional<std::string_view>(rest));
      if (!value) return std::unexpected(value.error());
      return record(found, std::move(*value));
    }
    return {};
  }

  Result plain_word(const std::string& word) {
    Frame& frame = frames_.back();
    const CommandDef& cmd = *frame.cmd;
    bool subcommands_here = !trailing_ && !cmd.subcommands.empty() &&
                            !(cmd.args_conflict_with_subcommands && frame.own_arg_found);
    if (subcommands_here) {
      if (word == "help") return help_subcommand_words();
      if (const CommandDef* sub = find_subcommand(cmd, word)) {
        frame.matches->subcommand = std::make_unique<ArgMatches>();
        frame.matches->subcommand->command = sub;
        frames_.push_back({sub, frame.matches->subcommand.get()});
        return {};
      }
    }
    std::size_t index = 0;
    for (const ArgDef& a : cmd.args) {
      if (!a.is_positional) continue;
      if (index++ != frame.positional) continue;
      if (!a.takes_many) ++frame.positional;
      return record({&a, frames_.size() - 1}, word);
    }
    std::string shown = format::to_utf8_lossy(word);
    if (!trailing_ && !cmd.subcommands.empty() && !(cmd.args_conflict_with_subcommands && frame.own_arg_found) &&
        index == 0)
      return fail_with_usage(ParseErrorKind::InvalidSubcommand, "unrecognized subcommand '" + shown + "'");
    return fail_with_usage(ParseErrorKind::UnknownArgument, "unexpected argument '" + shown + "' found");
  }

  // `help` followed by the words of a command below: that command's help.
  Result help_subcommand_words() {
    std::vector<const CommandDef*> p = path(frames_.size() - 1);
    for (std::size_t k = i_ + 1; k < words_.size(); ++k) {
      const CommandDef& at = *p.back();
      const CommandDef* sub = find_subcommand(at, words_[k]);
      if (!sub && words_[k] == "help" && !at.subcommands.empty()) sub = &help_subcommand();
      if (!sub) {
        std::string u = render_usage(p);
        return fail(ParseErrorKind::InvalidSubcommand,
                    error_text("unrecognized subcommand '" + format::to_utf8_lossy(words_[k]) + "'", &u));
      }
      p.push_back(sub);
    }
    return fail(ParseErrorKind::DisplayHelp, render_help(p, true, env_));
  }

  static bool in_conflict(const CommandDef& cmd, const ArgDef& a, const ArgDef& b) {
    if (&a == &b) return false;
    if (id_in_list(a.conflicts, b.id) || id_in_list(b.conflicts, a.id)) return true;
    for (const GroupDef& g : cmd.groups)
      if (!g.multiple && id_in_list(g.members, a.id) && id_in_list(g.members, b.id)) return true;
    return false;
  }

  // Environment values and defaults, then the checks of the command at
  // `depth`: help for no arguments, a missing subcommand, conflicts and
  // required arguments.
  Result finish(std::size_t depth) {
    const CommandDef& cmd = *frames_[depth].cmd;
    ArgMatches& m = *frames_[depth].matches;
    for (const ArgDef& a : cmd.args) {
      if (m.find(a.id)) continue;
      std::optional<std::string> from_env;
      if (!a.env.empty() && env_) from_env = env_(a.env);
      if (from_env && !from_env->empty()) {
        if (auto ok = check_value(a, *from_env); !ok) return fail(ok.error().kind, refusal_text(a, *from_env, ok.error()));
        m.args.push_back({&a, {std::move(*from_env)}, ValueSource::Environment});
      } else if (!a.default_value.empty()) {
        m.args.push_back({&a, {std::string(a.default_value)}, ValueSource::Default});
      }
    }
    std::string u = usage(depth);
    bool given = false;
    for (const MatchedArg& a : m.args) given = given || a.source != ValueSource::Default;
    if (cmd.help_when_no_arguments && !m.subcommand && !given)
      return fail(ParseErrorKind::DisplayHelpOnMissingArgumentOrSubcommand, render_help(path(depth), false, env_));
    if (cmd.subcommand_required && !m.subcommand) {
      std::string message = "'" + std::string(cmd.name) + "' requires a subcommand but one was not provided\n  [subcommands: ";
      for (const CommandDef& s : cmd.subcommands)
        if (!s.is_hidden) message += std::string(s.name) + ", ";
      message += "help]";
      return fail(ParseErrorKind::MissingSubcommand, error_text(message, &u));
    }

    for (const MatchedArg& a : m.args) {
      if (a.source == ValueSource::Default) continue;
      std::vector<const ArgDef*> against;
      for (const MatchedArg& b : m.args)
        if (b.source != ValueSource::Default && in_conflict(cmd, *a.def, *b.def)) against.push_back(b.def);
      if (against.empty()) continue;
      std::string message = "the argument '" + arg_display(*a.def) + "' cannot be used with";
      if (against.size() == 1) {
        message += " '" + arg_display(*against[0]) + "'";
      } else {
        message += ":";
        for (const ArgDef* b : against) message += "\n  " + arg_display(*b);
      }
      std::string deepest = usage();
      return fail(ParseErrorKind::ArgumentConflict, error_text(message, &deepest));
    }

    std::vector<std::string> missing_options, missing_groups, missing_positionals;
    auto present = [&](std::string_view id) { return m.find(id) != nullptr; };
    auto any_present = [&](std::string_view ids) {
      for (const MatchedArg& a : m.args)
        if (id_in_list(ids, a.def->id)) return true;
      return false;
    };
    auto required_display = [](const ArgDef& a) {
      ArgDef shown = a;
      shown.is_required = true;
      return arg_display(shown);
    };
    for (const ArgDef& a : cmd.args) {
      bool missing = false;
      if (!present(a.id)) {
        if (a.is_required) missing = true;
        else if (!a.required_unless.empty() && !any_present(a.required_unless)) missing = true;
        for (const MatchedArg& b : m.args)
          if (missing && b.source != ValueSource::Default && in_conflict(cmd, a, *b.def)) missing = false;
      }
      if (missing) (a.is_positional ? missing_positionals : missing_options).push_back(required_display(a));
    }
    for (const MatchedArg& a : m.args) {
      std::string_view ids = a.def->requires_ids;
      for (const ArgDef& r : cmd.args)
        if (id_in_list(ids, r.id) && !present(r.id)) missing_options.push_back(required_display(r));
    }
    for (const GroupDef& g : cmd.groups) {
      if (!g.required || any_present(g.members)) continue;
      std::string members;
      for (const ArgDef& a : cmd.args) {
        if (!id_in_list(g.members, a.id)) continue;
        if (!members.empty()) members += '|';
        members += a.is_positional ? std::string(a.value_name) : arg_display(a);
      }
      missing_groups.push_back("<" + members + ">");
    }
    if (!missing_options.empty() || !missing_groups.empty() || !missing_positionals.empty()) {
      std::string message = "the following required arguments were not provided:";
      for (const auto* list : {&missing_options, &missing_groups, &missing_positionals})
        for (const std::string& s : *list) message += "\n  " + s;
      return fail(ParseErrorKind::MissingRequiredArgument, error_text(message, &u));
    }
    return {};
  }

  const CommandDef& top_;
  std::span<const std::string> words_;
  const EnvLookup& env_;
  std::vector<Frame> frames_;
  std::size_t i_ = 0;
  bool trailing_ = false;
};

}  // namespace

std::expected<ArgMatches, ParseError> parse_arguments(const CommandDef& top, std::span<const std::string> words,
                                                      const EnvLookup& env) {
  return Parser(top, words, env).run();
}

ParseError raw_parse_error(const CommandDef& top, ParseErrorKind kind, std::string_view message) {
  const CommandDef* path[] = {&top};
  std::string u = render_usage(path);
  return ParseError{kind, error_text(message, &u)};
}

}  // namespace quelp::cli
