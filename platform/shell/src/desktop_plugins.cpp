// The page-facing fs, os, opener, dialog and clipboard commands.
#include "internal.hpp"
#include "platform/shell/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform::shell {

namespace json = platform::json;

namespace {
inline constexpr std::size_t kMaxFsFile = std::size_t{16} << 20;
// 1 MiB, applied in bytes to text going to the clipboard as well as coming from it.
inline constexpr std::size_t kMaxClipboardText = std::size_t{1} << 20;

template <class T>
T optional_or(Invocation& inv, std::string_view key, T fallback) {
  // Absent and unreadable arguments are treated alike: both give the fallback, and the command
  // goes on. If "multiple" can't be read as a bool, file_dialog simply picks one file.
  auto r = inv.optional_argument<T>(key);
  return r && *r ? std::move(**r) : fallback;
}

// --- fs ---

std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Files the fs plugin never touches: those closed to pages and the database (and its journals).
bool closed_name(std::string_view segment) {
  // A prefix test, so "app.db-wal" and "app.db-journal" are closed along with "app.db" itself.
  return is_closed_to_pages(segment) || segment.substr(0, 6) == "app.db";
}

// Judges the text of the path without touching the disk. It must be relative, 1 to 4096 bytes long
// and free of NUL, at which the C calls would stop reading and so see a shorter path than the one
// checked here.
Status check_fs_path(std::string_view path) {
  if (path.empty() || path.size() > 4096 || path.front() == '/' || path.find('\0') != std::string_view::npos)
    return Error("path not allowed: " + std::string(path));
  std::size_t start = 0;
  // Goes through the segments between slashes: "a/../b" passes "a" and is refused at "..". Closed
  // names are refused at any depth, as a directory too. With <=, a trailing slash gives one more
  // empty segment, which is accepted here, as is "."; parent_of refuses both as a last name.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    auto seg = path.substr(start, end - start);
    if (seg == ".." || closed_name(seg)) return Error("path not allowed: " + std::string(path));
    start = end + 1;
  }
  return ok();
}

// An open base directory and a path relative to it. The commands open files beneath dir and don't
// join the two into one path.
struct FsTarget {
  Fd dir;
  std::string path;
};

// The base directory named by "baseDir" (appData by default), created 0700 on first use, and
// the checked relative path.
Result<FsTarget> fs_target(Shell& shell, const std::string& base, const std::string& path) {
  const AppDirs& dirs = shell.dirs();
  const std::filesystem::path* root = base == "appData" ? &dirs.data
                                      : base == "appConfig" ? &dirs.config
                                      : base == "appCache"  ? &dirs.cache
                                                            : nullptr;
  if (root == nullptr) return Error("unknown base directory " + base);
  // Checked before the base is opened, so a refused path doesn't create the directory.
  auto checked = check_fs_path(path);
  if (!checked) return std::move(checked).error();
  auto dir = open_directory(*root, true);
  if (!dir) return std::move(dir).error();
  return FsTarget{std::move(*dir), path};
}

// The directory holding the last segment, opened beneath the base; the last segment.
Result<std::pair<Fd, std::string>> parent_of(const FsTarget& t) {
  // Splits at the last slash: "a/b.txt" gives directory "a" and name "b.txt". "a/" leaves an empty
  // name and is refused, since creating or removing needs a real last segment.
  auto slash = t.path.rfind('/');
  std::string name = slash == std::string::npos ? t.path : t.path.substr(slash + 1);
  if (name.empty() || name == ".") return Error("path not allowed: " + t.path);
  if (slash == std::string::npos) {
    // The name lies directly in the base. The descriptor is duplicated so that the pair owns what
    // it returns and the target keeps its own open.
    int fd = ::fcntl(t.dir.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Error(errno_text("cannot open " + t.path));
    return std::pair{Fd(fd), name};
  }
  auto parent = open_beneath(t.dir.get(), t.path.substr(0, slash), O_PATH | O_DIRECTORY, 0, true);
  if (!parent) return std::move(parent).error();
  return std::pair{std::move(*parent), name};
}

Result<std::string> fs_read(const FsTarget& t) {
  // O_NONBLOCK keeps the open from waiting when the path names a pipe without a writer. The fstat
  // below then looks at the opened file itself, so what is checked is also what is read.
  auto fd = open_beneath(t.dir.get(), t.path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, true);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Error(errno_text("cannot read " + t.path));
  if (!S_ISREG(st.st_mode)) return Error("not a file: " + t.path);
  if (static_cast<std::uint64_t>(st.st_size) > kMaxFsFile) return Error("file exceeds 16 MiB: " + t.path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    // A signal interrupted the read before it gave anything, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno_text("cannot read " + t.path));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because a file can grow after fstat, or report a smaller size
    // than it delivers.
    if (out.size() > kMaxFsFile) return Error("file exceeds 16 MiB: " + t.path);
  }
  return out;
}

Status fs_write(const FsTarget& t, std::string_view data) {
  // Has to come before the open: O_TRUNC empties an existing file, so a later refusal would have
  // cost its old content.
  if (data.size() > kMaxFsFile) return Error("file exceeds 16 MiB: " + t.path);
  // Mode 0600 applies to a file created here; an existing one keeps its mode.
  auto fd = open_beneath(t.dir.get(), t.path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_NONBLOCK, 0600, true);
  if (!fd) return std::move(fd).error();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error("not a file: " + t.path);
  // write may take fewer bytes than offered. If it takes 4 of 10, the view moves on by 4 and the
  // next turn offers the remaining 6.
  while (!data.empty()) {
    ssize_t n = ::write(fd->get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(errno_text("cannot write " + t.path));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// A command on the blocking pool: `work(shell, invocation)` gives the answer.
template <class Work>
CommandTable::Task fs_task(Work work) {
  return [work](Invocation inv) -> boost::asio::awaitable<void> {
    std::string path;
    if (!take(inv, "path", path)) co_return;
    std::string base = optional_or<std::string>(inv, "baseDir", "appData");
    Shell* shell = inv.shell;
    // Runs on another thread while the coroutine waits, so it carries copies of what it needs.
    // Opening the base directory is part of the job too, which keeps file access off the calling
    // thread.
    auto job = [shell, work, base, path, body = inv.body, sent = inv.sent, name = inv.name]() -> Reply {
      auto target = fs_target(*shell, base, path);
      if (!target) return Reply{false, json::Value(target.error().message())};
      // A view for reading arguments: its window and resolver are empty. The work function returns
      // its Reply and must not answer through this object.
      Invocation view{name, body, {}, shell, {}, sent};
      return work(*target, view);
    };
    auto answer = co_await shell->runtime().run_blocking(std::move(job));
    // The real resolver has stayed in inv during the wait, so the answer goes out from here, once
    // the job is done.
    inv.resolver.answer(std::move(answer));
  };
}

Reply failed(const Error& e) { return Reply{false, json::Value(e.message())}; }

void register_fs(CommandTable& t) {
  t.add_task("plugin:fs|read_text_file", fs_task([](const FsTarget& target, Invocation&) {
    auto data = fs_read(target);
    return data ? Reply{true, json::Value(std::move(*data))} : failed(data.error());
  }));
  t.add_task("plugin:fs|read_file", fs_task([](const FsTarget& target, Invocation&) {
    auto data = fs_read(target);
    if (!data) return failed(data.error());
    json::Value out = json::Value::array();
    // One number per byte: the two bytes "A" and newline become [65,10]. unsigned char matters, as
    // a plain char could make byte 255 a -1.
    for (unsigned char c : *data) out.push_back(static_cast<std::uint32_t>(c));
    return Reply{true, std::move(out)};
  }));
  t.add_task("plugin:fs|write_text_file", fs_task([](const FsTarget& target, Invocation& inv) {
    auto contents = inv.argument<std::string>("contents");
    if (!contents) return failed(contents.error());
    auto written = fs_write(target, *contents);
    return written ? Reply{true, {}} : failed(written.error());
  }));
  t.add_task("plugin:fs|write_file", fs_task([](const FsTarget& target, Invocation& inv) {
    auto contents = inv.argument<std::vector<std::uint8_t>>("contents");
    if (!contents) return failed(contents.error());
    // Looks at the vector's bytes in place; contents lives until fs_write has returned.
    auto written = fs_write(target, std::string_view(reinterpret_cast<const char*>(contents->data()), contents->size()));
    return written ? Reply{true, {}} : failed(written.error());
  }));
  t.add_task("plugin:fs|exists", fs_task([](const FsTarget& target, Invocation&) {
    // O_PATH finds the entry without opening its content, so a file that can't be read still
    // counts as existing.
    auto fd = open_beneath(target.dir.get(), target.path, O_PATH, 0, true);
    // errno has to be the one left by the failed open, so no other call may come in between.
    // ENOENT is the answer false; other errors are failures, since they don't tell whether the
    // entry exists.
    if (!fd && errno != ENOENT) return failed(fd.error());
    return Reply{true, json::Value(static_cast<bool>(fd))};
  }));
  t.add_task("plugin:fs|mkdir", fs_task([](const FsTarget& target, Invocation&) {
    auto parent = parent_of(target);
    if (!parent) return failed(parent.error());
    // Creates one level. For "a/b" the directory "a" has to be there, and a "b" that already
    // exists is an error.
    if (::mkdirat(parent->first.get(), parent->second.c_str(), 0700) != 0)
      return failed(Error(errno_text("cannot create " + target.path)));
    return Reply{true, {}};
  }));
  t.add_task("plugin:fs|remove", fs_task([](const FsTarget& target, Invocation&) {
    auto parent = parent_of(target);
    if (!parent) return failed(parent.error());
    // Tried as a file first. Linux answers EISDIR for a directory, and the second call then
    // removes it, provided it is empty. A symbolic link is removed itself, not what it points to.
    if (::unlinkat(parent->first.get(), parent->second.c_str(), 0) != 0 &&
        (errno != EISDIR || ::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR) != 0))
      return failed(Error(errno_text("cannot remove " + target.path)));
    return Reply{true, {}};
  }));
  t.add_task("plugin:fs|read_dir", fs_task([](const FsTarget& target, Invocation&) {
    auto fd = open_beneath(target.dir.get(), target.path, O_RDONLY | O_DIRECTORY, 0, true);
    if (!fd) return failed(fd.error());
    DIR* d = ::fdopendir(fd->get());
    if (d == nullptr) return failed(Error(errno_text("cannot list " + target.path)));
    // The stream now owns the descriptor and closedir closes it; without release it would be
    // closed twice. Done after the null test, so that on failure fd still closes it.
    fd->release();
    json::Value out = json::Value::array();
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      // Closed names are left out of the listing, matching check_fs_path, which refuses them as
      // paths.
      if (name == "." || name == ".." || closed_name(name)) continue;
      json::Value entry = json::Value::object();
      entry["name"] = name;
      // The entry's own type, links not followed: a link to a directory has isSymlink set and
      // isDirectory not. A file system that doesn't report types leaves the three flags false.
      entry["isDirectory"] = e->d_type == DT_DIR;
      entry["isFile"] = e->d_type == DT_REG;
      entry["isSymlink"] = e->d_type == DT_LNK;
      out.push_back(std::move(entry));
    }
    ::closedir(d);
    return Reply{true, std::move(out)};
  }));
}

// --- os ---

void register_os(CommandTable& t) {
  using Field = decltype(&utsname::machine);
  // Makes a handler for one text field of utsname, chosen by a pointer to member. This works
  // because the fields used below share the same array type.
  auto uname_field = [](Field field) {
    return [field](Invocation& inv) {
      utsname u{};
      if (::uname(&u) != 0) {
        inv.resolver.reject(json::Value(errno_text("uname")));
        return;
      }
      inv.resolver.resolve(json::Value(std::string(u.*field)));
    };
  };
  t.add_inline("plugin:os|platform", [](Invocation& inv) { inv.resolver.resolve("linux"); });
  t.add_inline("plugin:os|os_type", [](Invocation& inv) { inv.resolver.resolve("linux"); });
  t.add_inline("plugin:os|family", [](Invocation& inv) { inv.resolver.resolve("unix"); });
  t.add_inline("plugin:os|exe_extension", [](Invocation& inv) { inv.resolver.resolve(""); });
  t.add_inline("plugin:os|arch", uname_field(&utsname::machine));
  // The kernel's release, not the version of the distribution.
  t.add_inline("plugin:os|version", uname_field(&utsname::release));
  t.add_inline("plugin:os|hostname", uname_field(&utsname::nodename));
  t.add_inline("plugin:os|locale", [](Invocation& inv) {
    // GLib lists the languages by preference, so the first is the user's choice.
    const char* const* names = g_get_language_names();
    std::string lang = names != nullptr && names[0] != nullptr ? names[0] : "C";
    // Cuts the character set and the modifier: "de_DE.UTF-8" becomes "de_DE", and the next step
    // makes it "de-DE". "C" and "POSIX" name no language and are answered with null.
    if (auto dot = lang.find_first_of(".@"); dot != std::string::npos) lang.resize(dot);
    std::replace(lang.begin(), lang.end(), '_', '-');
    inv.resolver.resolve(json::Value(lang == "C" || lang == "POSIX" ? json::Value() : json::Value(lang)));
  });
}

// --- opener ---

void open_url(Invocation& inv, std::string_view key) {
  // Shared by two commands that differ in the name of their argument, hence key.
  std::string url;
  if (!take(inv, key, url)) return;
  // Checked before the desktop sees the address, as the desktop would start whatever program is
  // registered for its scheme.
  auto checked = check_opener_url(url);
  if (!checked) {
    inv.resolver.reject(json::Value(checked.error().message()));
    return;
  }
  GError* err = nullptr;
  // Success means that a handler was launched, not that it has shown the address.
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = "cannot open " + url + ": " + (err ? err->message : "no handler");
    if (err) g_error_free(err);
    inv.resolver.reject(json::Value(text));
    return;
  }
  inv.resolver.resolve({});
}

void register_opener(CommandTable& t) {
  t.add_inline("plugin:opener|open_url", [](Invocation& inv) { open_url(inv, "url"); });
  t.add_inline("plugin:shell|open", [](Invocation& inv) { open_url(inv, "path"); });
}

// --- dialogs and clipboard (display only) ---

bool need_display(Invocation& inv) {
  // The reject below is the command's answer, so a caller that gets false just returns.
  if (inv.shell->has_display() && inv.shell->impl().windows && gdk_display_get_default() != nullptr) return true;
  inv.resolver.reject(json::Value("no display"));
  return false;
}

GtkWindow* parent_window(Invocation& inv) {
  return static_cast<GtkWindow*>(window_handle(*inv.shell, inv.window));
}

void message_dialog(Invocation& inv, GtkButtonsType buttons) {
  std::string message;
  // The display is tested first, so without one the answer is "no display" even if the message is
  // missing too.
  if (!need_display(inv) || !take(inv, "message", message)) return;
  std::string title = optional_or<std::string>(inv, "title", "");
  std::string kind = optional_or<std::string>(inv, "kind", "info");
  // A kind of "warning" or "error" decides the icon whatever the buttons are. Otherwise the
  // buttons decide: one OK button gives the information icon, two buttons the question.
  GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                        : kind == "error" ? GTK_MESSAGE_ERROR
                        : buttons == GTK_BUTTONS_OK ? GTK_MESSAGE_INFO
                                                    : GTK_MESSAGE_QUESTION;
  // The message goes in through "%s", since GTK reads this argument as a printf format and a "%"
  // in the page's text would otherwise be taken for a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(parent_window(inv), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             buttons, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // Moved to the heap because the user answers long after this function has returned. The signal's
  // closure owns it and deletes it when the dialog is destroyed; if the parent window takes the
  // dialog down without a response, that deletion gives the page its answer.
  auto* resolver = new Resolver(std::move(inv.resolver));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        // True for OK and Yes. Cancel, No and closing the dialog give false, so the page gets an
        // answer and not an error.
        static_cast<Resolver*>(data)->resolve(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      resolver, [](gpointer data, GClosure*) { delete static_cast<Resolver*>(data); }, GConnectFlags(0));
  gtk_widget_show(dialog);
}

// What the chooser's response needs after file_dialog has returned. Created there and owned by
// on_chooser_response, which deletes it.
struct ChooserCall {
  Shell* shell;
  Resolver resolver;
  bool multiple;
};

void on_chooser_response(GtkNativeDialog* dialog, int response, gpointer data) {
  std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
  json::Value answer;  // null: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    // The list and the names in it belong to the caller: the names are freed in the loop, the list
    // after it.
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json::Value picked = json::Value::array();
    for (GSList* f = files; f != nullptr; f = f->next) {
      std::string path = static_cast<char*>(f->data);
      // The shell is told of each path the user picked, before the page gets the answer.
      call->shell->record_pick(path);
      picked.push_back(std::move(path));
      g_free(f->data);
    }
    g_slist_free(files);
    // The answer has three shapes: null when cancelled, an array if several files were allowed,
    // even if one was picked, and otherwise the single path as a string.
    if (call->multiple)
      answer = std::move(picked);
    else if (!picked.as_array().empty())
      answer = picked.as_array().front();
  }
  call->resolver.resolve(std::move(answer));
  // Gives back the reference held since gtk_file_chooser_native_new; a native dialog has no parent
  // container that would free it.
  g_object_unref(dialog);
}

void file_dialog(Invocation& inv, GtkFileChooserAction action) {
  if (!need_display(inv)) return;
  std::string title = optional_or<std::string>(inv, "title", "");
  bool directory = optional_or<bool>(inv, "directory", false);
  // Settled before directory changes the action below, so "multiple" works for folders too, while
  // a save dialog picks one name.
  bool multiple = action == GTK_FILE_CHOOSER_ACTION_OPEN && optional_or<bool>(inv, "multiple", false);
  std::string default_path = optional_or<std::string>(inv, "defaultPath", "");
  if (directory && action == GTK_FILE_CHOOSER_ACTION_OPEN) action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.c_str(), parent_window(inv), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  // Local files only, because the answer consists of file names, which a remote location may not
  // have.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!default_path.empty()) {
    std::filesystem::path p(default_path);
    // A save path may name a file that doesn't exist yet: "/data/out/report.pdf" opens the folder
    // "/data/out" with "report.pdf" filled in. A path that is an existing directory just opens
    // that folder, and for opening, another path is preselected as a file.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE && p.has_filename() && !std::filesystem::is_directory(p)) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::is_directory(p)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // The resolver moves into the call, so inv can't answer after this line.
  auto* call = new ChooserCall{inv.shell, std::move(inv.resolver), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void register_dialog(CommandTable& t) {
  t.add_inline("plugin:dialog|message", [](Invocation& inv) { message_dialog(inv, GTK_BUTTONS_OK); });
  t.add_inline("plugin:dialog|ask", [](Invocation& inv) { message_dialog(inv, GTK_BUTTONS_YES_NO); });
  t.add_inline("plugin:dialog|confirm", [](Invocation& inv) { message_dialog(inv, GTK_BUTTONS_OK_CANCEL); });
  t.add_inline("plugin:dialog|open", [](Invocation& inv) { file_dialog(inv, GTK_FILE_CHOOSER_ACTION_OPEN); });
  t.add_inline("plugin:dialog|save", [](Invocation& inv) { file_dialog(inv, GTK_FILE_CHOOSER_ACTION_SAVE); });
}

void register_clipboard(CommandTable& t) {
  t.add_inline("plugin:clipboard-manager|write_text", [](Invocation& inv) {
    std::string text;
    if (!need_display(inv) || !take(inv, "text", text)) return;
    if (text.size() > kMaxClipboardText) {
      inv.resolver.reject(json::Value("clipboard text exceeds 1 MiB"));
      return;
    }
    // The length is passed along, so the text needn't end in a NUL. The size limit above also
    // makes the cast to gint fit.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(), static_cast<gint>(text.size()));
    inv.resolver.resolve({});
  });
  t.add_inline("plugin:clipboard-manager|read_text", [](Invocation& inv) {
    if (!need_display(inv)) return;
    // The clipboard's owner is another program that may take its time, so the text comes through a
    // callback and the resolver waits for it on the heap.
    auto* resolver = new Resolver(std::move(inv.resolver));
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const char* text, gpointer data) {
          std::unique_ptr<Resolver> r(static_cast<Resolver*>(data));
          // Null comes when the clipboard is empty or its content can't be given as text. It must
          // be tested before strlen.
          if (text == nullptr)
            r->reject(json::Value("clipboard holds no text"));
          else if (std::strlen(text) > kMaxClipboardText)
            r->reject(json::Value("clipboard text exceeds 1 MiB"));
          else
            r->resolve(json::Value(std::string(text)));
        },
        resolver);
  });
}

}  // namespace

// Accepts http and https addresses that have a host and no user part. So "mailto:" and "file:"
// addresses are refused, and so is one with a name and password before the host. GLib gives the
// scheme in lower case, so "HTTPS" passes as well.
Status check_opener_url(std::string_view url) {
  std::string text(url);
  GError* err = nullptr;
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, &err);
  if (uri == nullptr) {
    if (err) g_error_free(err);
    return Error("url not allowed: " + text);
  }
  // The three facts are taken out before the unref, because the strings from the getters belong to
  // uri.
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  bool userinfo = g_uri_get_userinfo(uri) != nullptr;
  bool host = g_uri_get_host(uri) != nullptr && g_uri_get_host(uri)[0] != '\0';
  g_uri_unref(uri);
  if ((scheme != "http" && scheme != "https") || userinfo || !host) return Error("url not allowed: " + text);
  return ok();
}

// The groups add different names, so their order here makes no difference.
void register_desktop_plugins(CommandTable& table) {
  register_fs(table);
  register_os(table);
  register_opener(table);
  register_dialog(table);
  register_clipboard(table);
}

}  // namespace platform::shell
