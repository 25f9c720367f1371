// `man FOLDER`: one man page per command and subcommand, written in roff from
// the command table: quelp.1, quelp-books.1, quelp-collections-add.1 and so
// on. Hidden commands (`man` itself) and the `help` subcommands get none.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "cli/dispatcher.h"
#include "cli/grammar/help.h"
#include "core/platform/file.h"
#include "core/platform/path.h"
#include "format/format_error.h"

namespace quelp::cli {

namespace {

std::string system_text(int err) { return format::display_io_error(format::IoError::from_errno(err)); }

// Text for a roff line, its backslashes escaped. Option names get their
// minus signs where they are written.
std::string roff_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else out += c;
  }
  return out;
}

void append_lines(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = roff_text(text.substr(start, end - start));
    if (!line.empty() && (line.front() == '.' || line.front() == '\'')) line.insert(0, "\\&");
    out += line;
    out += '\n';
    start = end + 1;
  }
}

// Paragraphs separated by empty lines, each as .PP and its lines.
void append_paragraphs(std::string& out, std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view paragraph = text.substr(start, end - start);
    while (!paragraph.empty() && paragraph.front() == '\n') paragraph.remove_prefix(1);
    if (!paragraph.empty()) {
      out += ".PP\n";
      append_lines(out, paragraph);
    }
    start = end + 2;
  }
}

std::string value_list_text(const ArgDef& arg) {
  std::string out;
  for (const PossibleValue& v : arg.values) {
    if (v.hidden) continue;
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

void append_argument(std::string& out, const ArgDef& arg) {
  out += ".TP\n";
  std::string lead;
  if (arg.is_positional) {
    lead = "\\fI" + roff_text(arg_display(arg)) + "\\fR";
  } else {
    if (arg.short_name) lead += "\\fB\\-" + std::string(1, arg.short_name) + "\\fR";
    if (!arg.long_name.empty()) {
      if (!lead.empty()) lead += ", ";
      lead += "\\fB\\-\\-" + roff_text(arg.long_name) + "\\fR";
    }
    if (arg.kind != ValueKind::None)
      lead += " \\fI<" + roff_text(arg.value_name.empty() ? arg.id : arg.value_name) + ">\\fR";
  }
  out += lead + "\n";
  std::string_view help = arg.long_help.empty() ? arg.help : arg.long_help;
  if (!help.empty()) append_lines(out, help);
  if (!arg.default_value.empty()) append_lines(out, "[default: " + std::string(arg.default_value) + "]");
  if (!arg.env.empty()) append_lines(out, "[env: " + std::string(arg.env) + "]");
  bool value_helps = false;
  for (const PossibleValue& v : arg.values) value_helps = value_helps || (!v.hidden && !v.help.empty());
  if (value_helps) {
    out += ".br\n";
    append_lines(out, "Possible values:");
    out += ".RS 14\n";
    for (const PossibleValue& v : arg.values) {
      if (v.hidden) continue;
      out += ".IP \\(bu 2\n";
      append_lines(out, v.help.empty() ? std::string(v.name) : std::string(v.name) + ": " + std::string(v.help));
    }
    out += ".RE\n";
  } else if (!arg.values.empty()) {
    out += ".br\n";
    append_lines(out, "[possible values: " + value_list_text(arg) + "]");
  }
}

constexpr ArgDef kHelpFlag = flag("help", "help", "Print help").short_form('h');
constexpr ArgDef kVersionFlag = flag("version", "version", "Print version").short_form('V');

}  // namespace

std::string render_man_page(const std::vector<const CommandDef*>& path, std::string_view page_name) {
  const CommandDef& command = *path.back();
  const CommandDef& top = *path.front();
  std::string out;
  out += ".ie \\n(.g .ds Aq \\(aq\n.el .ds Aq '\n";
  out += ".TH " + std::string(page_name) + " 1 \"\" \"" + std::string(page_name) + " " +
         std::string(command.version) + "\"\n";
  out += ".SH NAME\n";
  out += roff_text(page_name) + " \\- " + roff_text(command.about) + "\n";

  out += ".SH SYNOPSIS\n";
  std::string usage = render_usage(CommandPath(path.data(), path.size()));
  std::size_t start = 0;
  bool first = true;
  while (start <= usage.size()) {
    std::size_t end = usage.find('\n', start);
    if (end == std::string::npos) end = usage.size();
    std::string_view line = std::string_view(usage).substr(start, end - start);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (!first) out += ".br\n";
    first = false;
    out += "\\fB" + roff_text(line) + "\\fR\n";
    start = end + 1;
  }

  out += ".SH DESCRIPTION\n";
  append_paragraphs(out, command.long_about.empty() ? command.about : command.long_about);

  std::vector<const ArgDef*> positionals, options;
  for (const ArgDef& arg : command.args) {
    if (arg.is_hidden) continue;
    (arg.is_positional ? positionals : options).push_back(&arg);
  }
  for (const ArgDef* arg : inherited_globals(CommandPath(path.data(), path.size())))
    if (!arg->is_hidden) options.push_back(arg);
  options.push_back(&kHelpFlag);
  if (path.size() == 1 && !command.version.empty()) options.push_back(&kVersionFlag);
  if (!positionals.empty()) {
    out += ".SH ARGUMENTS\n";
    for (const ArgDef* arg : positionals) append_argument(out, *arg);
  }
  out += ".SH OPTIONS\n";
  for (const ArgDef* arg : options) append_argument(out, *arg);

  bool any_sub = false;
  for (const CommandDef& sub : command.subcommands) {
    if (sub.is_hidden) continue;
    if (!any_sub) out += ".SH SUBCOMMANDS\n";
    any_sub = true;
    out += ".TP\n";
    out += roff_text(std::string(page_name) + "-" + std::string(sub.name)) + "(1)\n";
    append_lines(out, sub.about);
  }

  if (!command.after_help.empty()) {
    out += ".SH EXTRA\n.nf\n";
    append_lines(out, command.after_help);
    out += ".fi\n";
  }
  if (!top.version.empty()) {
    out += ".SH VERSION\n";
    append_lines(out, "v" + std::string(top.version));
  }
  return out;
}

std::expected<void, CliError> write_man_pages(std::vector<const CommandDef*>& path,
                                              const std::optional<std::string>& parent, const std::string& folder,
                                              std::size_t& pages) {
  const CommandDef& command = *path.back();
  const std::string page_name = parent ? *parent + "-" + std::string(command.name) : std::string(command.name);
  const std::string file = core::join_path(folder, page_name + ".1");
  auto fail = [&](int err) {
    return std::unexpected(new_cli_error("Couldn't write " + file + ": " + system_text(err)));
  };
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno);
  const std::string page = render_man_page(path, page_name);
  std::string_view rest = page;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return fail(errno);
  ++pages;
  for (const CommandDef& sub : command.subcommands) {
    if (sub.is_hidden || sub.name == "help") continue;
    path.push_back(&sub);
    auto written = write_man_pages(path, page_name, folder, pages);
    path.pop_back();
    if (!written) return written;
  }
  return {};
}

std::expected<int, CliError> run_man_command(const std::string& folder) {
  if (int err = core::make_folders(folder, 0777))
    return std::unexpected(new_cli_error("Couldn't make " + folder + ": " + system_text(err)));
  std::vector<const CommandDef*> path{&build_cli_command()};
  std::size_t pages = 0;
  if (auto written = write_man_pages(path, std::nullopt, folder, pages); !written)
    return std::unexpected(std::move(written).error());
  write_stderr("Wrote " + std::to_string(pages) + " man pages in " + folder + ".\n");
  return 0;
}

}  // namespace quelp::cli
