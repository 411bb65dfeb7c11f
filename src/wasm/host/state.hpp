#pragma once
// The host side of one loaded extension: its copy of the editor's documents and workspace
// folders, the tables its host functions record into, and its handle counters. Every HostApi
// operation is defined in the file of its group (named beside each group below).
//
// The runtime calls into an extension only under its one lock, so the host functions run one
// at a time against this record and it needs no lock of its own. No operation throws and
// every string it answers is UTF-8: either would trap the calling extension.
//
// Every table the host functions fill takes what an entry adds from the budget all extensions
// share (HostSettings::budget) beside its own caps, and the record gives all of it back when it
// ends. Documents the editor mirrors in count only by the language ids an extension may change.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wasm/host/bridge/bridge.hpp"
#include "wasm/host/footprint.hpp"
#include "wasm/host/sandbox.hpp"
#include "wasm/host/settings.hpp"
#include "wasm/host_api.hpp"

namespace orbin::wasm {

// One mirrored document as the editor last gave it; no version is kept.
struct WasmDocument {
  std::string text;
  std::string language_id;
};

struct SourceControlEntry {
  std::string id;
  std::string label;
  std::string input_box_value;
  std::optional<std::string> root_uri;
  std::uint32_t count = 0;
};

struct ProgressEntry {
  double increment_total = 0;
  std::optional<std::string> message;
};

struct TestControllerEntry {
  std::string id;
  std::string label;
  std::vector<TestItem> items;
};

enum class TestState : std::uint8_t { Started = 1, Passed = 2, Failed = 3, Errored = 4, Skipped = 5 };

struct TestResultEntry {
  std::string test_id;
  TestState state = TestState::Started;
  std::optional<std::string> message;
  std::optional<std::uint64_t> duration_ms;
};

struct TestRunEntry {
  std::uint64_t controller = 0;
  std::optional<std::string> name;
  std::vector<TestResultEntry> results;
};

// What the entries above hold, for the budget (footprint.hpp).
inline std::size_t heap_bytes(const WasmDocument& document) {
  return heap_bytes(document.text) + heap_bytes(document.language_id);
}
inline std::size_t heap_bytes(const SourceControlEntry& entry) {
  return heap_bytes(entry.id) + heap_bytes(entry.label) + heap_bytes(entry.input_box_value) +
         heap_bytes(entry.root_uri);
}
inline std::size_t heap_bytes(const ProgressEntry& entry) { return heap_bytes(entry.message); }
inline std::size_t heap_bytes(const TestControllerEntry& entry) {
  return heap_bytes(entry.id) + heap_bytes(entry.label) + heap_bytes(entry.items);
}
inline std::size_t heap_bytes(const TestResultEntry& entry) {
  return heap_bytes(entry.test_id) + heap_bytes(entry.message);
}
inline std::size_t heap_bytes(const TestRunEntry& entry) { return heap_bytes(entry.name) + heap_bytes(entry.results); }

// Text kept newest last within a count and a size: the oldest entries go first.
class TextHistory {
 public:
  // Appends `text`; answers whether older entries had to go to make room.
  bool append(std::string text, std::size_t max_count, std::size_t max_bytes);
  void drop_oldest();
  const std::deque<std::string>& entries() const { return entries_; }
  // What the entries take: their text and each one's string.
  std::size_t footprint() const { return bytes_ + entries_.size() * sizeof(std::string); }

 private:
  std::deque<std::string> entries_;
  std::size_t bytes_ = 0;
};

inline std::size_t heap_bytes(const TextHistory& history) { return history.footprint(); }

// The manifest fields the extension can ask for.
struct ExtensionIdentity {
  std::string id;
  std::string path;
  std::string version;
};

class WasmHostState final : public HostApi {
 public:
  WasmHostState(ExtensionIdentity identity, HostSettings settings)
      : extension_id(std::move(identity.id)),
        extension_path(std::move(identity.path)),
        extension_version(std::move(identity.version)),
        settings_(std::move(settings)),
        bridge_(settings_.bridge) {}
  // Gives back all it took of the shared budget.
  ~WasmHostState() override;
  WasmHostState(const WasmHostState&) = delete;
  WasmHostState& operator=(const WasmHostState&) = delete;

  // ---- the record; the runtime keeps documents, workspace_folders and active_editor_uri
  // current between calls into the extension.
  std::map<std::string, WasmDocument> documents;                            // by URI, compared as exact text
  std::map<std::string, std::map<std::string, std::string>> configuration;  // section -> key -> value
  std::map<std::string, std::vector<Diagnostic>> diagnostics;               // by URI
  std::map<std::string, StatusBarItem> status_bar_items;                    // by item id
  std::map<std::uint64_t, std::string> status_bar_messages;                 // the oldest go past the caps
  std::map<std::string, TextHistory> output_channels;                       // channel -> lines
  std::map<std::string, std::string> storage;
  std::map<std::string, std::string> global_state;
  std::map<std::string, std::string> workspace_state;
  // Kept in memory only and never written to a log line.
  std::map<std::string, std::string> secrets;
  std::map<std::uint64_t, DecorationRenderOptions> decoration_types;
  std::map<std::uint64_t, SourceControlEntry> source_controls;
  std::map<std::string, ProgressEntry> progress;  // by progress id
  std::map<std::uint64_t, TestControllerEntry> test_controllers;
  std::map<std::uint64_t, TestRunEntry> test_runs;
  std::map<std::uint64_t, std::string> notebooks;       // handle -> notebook URI
  std::map<std::uint64_t, std::string> task_providers;  // handle -> task type
  std::map<std::uint64_t, std::string> debug_adapters;  // handle -> "{type}:{command}:{args}"
  std::map<std::uint64_t, LanguageConfiguration> language_configurations;
  std::vector<std::string> workspace_folders;  // in the editor's order
  TextHistory log_lines;
  const std::string extension_id;
  const std::string extension_path;
  const std::string extension_version;
  std::optional<std::string> workspace_name;  // nothing sets it
  std::optional<std::string> active_editor_uri;
  std::optional<std::string> active_editor_language_id;  // set with the active editor (mirror.cpp)

  // Handle counters: a handle is the counter's value, then the counter moves on, so each kind
  // starts at 1 and never hands out 0. Source controls and resource groups share one.
  std::uint64_t next_status_message_handle = 1;
  std::uint64_t next_decoration_type_handle = 1;
  std::uint64_t next_scm_handle = 1;
  std::uint64_t next_test_controller_handle = 1;
  std::uint64_t next_test_run_handle = 1;
  std::uint64_t next_notebook_handle = 1;
  std::uint64_t next_task_provider_handle = 1;
  std::uint64_t next_debug_adapter_handle = 1;
  std::uint64_t next_language_configuration_handle = 1;

  // The extension's TypeScript server and language servers (execute-command's two
  // pseudo-commands); they end with this record.
  const bridge::Bridge& bridge() const { return bridge_; }
  // For a document the editor synced (stored first): a path the TypeScript server was told
  // about is announced again with the new text, and a language server told of the URI hears
  // of a changed text before its next request; nothing is started.
  void document_synced(const std::string& uri);
  // The instance can never call its servers again, so they go at once.
  void instance_trapped() override { bridge_.end_servers(); }
  // A line the extension wrote to its WASI standard output or error (`stream` "stdout" or
  // "stderr"): logged under the extension's id and kept with its log lines.
  void keep_output_line(std::string_view stream, std::string line);

  // ---- the host functions, by the file that defines them

  // ---- workspace.cpp: folders, finding files, watchers, file events, workspace edits
  std::vector<std::string> get_workspace_folders() override;
  std::optional<std::string> get_workspace_name() override;
  std::vector<std::string> find_files(std::string include, std::uint32_t max_results) override;
  std::vector<std::string> find_files_with_exclude(std::string include, std::string exclude,
                                                   std::uint32_t max_results) override;
  WitResult<std::uint64_t> create_file_system_watcher(std::string glob_pattern) override;
  WitResult<std::uint64_t> watch_files(std::string glob_pattern) override;
  void unwatch_files(std::uint64_t watcher) override;
  void on_did_create_files(std::vector<std::string> uris) override;
  void on_did_delete_files(std::vector<std::string> uris) override;
  void on_did_rename_files(std::vector<std::string> old_uris, std::vector<std::string> new_uris) override;
  WitResult<void> apply_workspace_edit(WorkspaceEdit edit) override;
  WitResult<bool> apply_workspace_edit_entries(std::vector<WorkspaceEditEntry> entries) override;

  // ---- files.cpp: files and folders behind the sandbox
  WitResult<std::string> read_file(std::string path) override;
  WitResult<std::vector<std::uint8_t>> read_file_bytes(std::string path) override;
  WitResult<void> write_file(std::string path, std::string content) override;
  WitResult<void> write_file_bytes(std::string path, std::vector<std::uint8_t> data) override;
  WitResult<void> delete_file(std::string path, bool recursive) override;
  WitResult<void> rename_file(std::string source, std::string target, bool overwrite) override;
  WitResult<void> copy_file(std::string source, std::string target, bool overwrite) override;
  WitResult<void> create_directory(std::string path) override;
  WitResult<FileInfo> stat_file(std::string path) override;
  WitResult<std::vector<std::string>> list_dir(std::string path) override;
  WitResult<std::vector<std::pair<std::string, std::uint32_t>>> list_dir_with_types(std::string path) override;

  // ---- documents.cpp: the extension's copy of the editor's documents
  WitResult<std::string> open_text_document(std::string uri) override;
  WitResult<std::string> open_text_document_with_content(std::string content, std::string language_id) override;
  WitResult<bool> save_text_document(std::string uri) override;
  WitResult<bool> save_all_text_documents() override;
  std::optional<std::string> get_document_text(std::string uri) override;
  std::optional<std::string> get_document_language(std::string uri) override;
  std::optional<std::uint32_t> get_document_version(std::string uri) override;
  std::optional<std::uint32_t> get_document_line_count(std::string uri) override;
  bool get_document_is_dirty(std::string uri) override;
  bool get_document_is_untitled(std::string uri) override;
  std::vector<std::string> get_all_open_document_uris() override;
  WitResult<void> change_document_language(std::string uri, std::string language_id) override;

  // ---- messages.cpp: logging, messages, output channels, diagnostics
  void log_info(std::string message) override;
  void log_warn(std::string message) override;
  void log_error(std::string message) override;
  void show_info_message(std::string message) override;
  void show_warn_message(std::string message) override;
  void show_error_message(std::string message) override;
  std::optional<std::string> show_info_message_with_actions(std::string message,
                                                            std::vector<MessageItem> actions) override;
  std::optional<std::string> show_warn_message_with_actions(std::string message,
                                                            std::vector<MessageItem> actions) override;
  std::optional<std::string> show_error_message_with_actions(std::string message,
                                                             std::vector<MessageItem> actions) override;
  void output_channel_append(std::string channel, std::string text) override;
  void output_channel_append_line(std::string channel, std::string line) override;
  void output_channel_clear(std::string channel) override;
  void output_channel_show(std::string channel, bool preserve_focus) override;
  void publish_diagnostics(std::string uri, std::vector<Diagnostic> diagnostics) override;
  void clear_diagnostics(std::string uri) override;
  void clear_all_diagnostics() override;

  // ---- storage.cpp: configuration, state, storage and secrets
  std::optional<std::string> get_configuration(std::string section, std::string key) override;
  std::vector<std::pair<std::string, std::string>> get_configuration_section(std::string section) override;
  WitResult<void> update_configuration(std::string section, std::string key, std::string value, bool global) override;
  std::optional<std::string> get_workspace_state(std::string key) override;
  WitResult<void> set_workspace_state(std::string key, std::string value) override;
  std::optional<std::string> get_global_state(std::string key) override;
  WitResult<void> set_global_state(std::string key, std::string value) override;
  std::optional<std::string> extension_storage_get(std::string key) override;
  WitResult<void> extension_storage_set(std::string key, std::string value) override;
  WitResult<void> extension_storage_delete(std::string key) override;
  WitResult<std::optional<std::string>> extension_secrets_get(std::string key) override;
  WitResult<void> extension_secrets_store(std::string key, std::string value) override;
  WitResult<void> extension_secrets_delete(std::string key) override;

  // ---- window.cpp: status bar, progress, windows, dialogs and pickers
  std::uint64_t set_status_bar_message(std::string text, std::optional<std::uint32_t> timeout_ms) override;
  void clear_status_bar_message(std::uint64_t message_handle) override;
  void set_status_bar_item(StatusBarItem item) override;
  void remove_status_bar_item(std::string id) override;
  void with_progress(ProgressOptions options, std::string progress_id) override;
  void report_progress(std::string progress_id, std::optional<double> increment,
                       std::optional<std::string> message) override;
  void complete_progress(std::string progress_id) override;
  WindowFocusState get_window_state() override;
  WitResult<bool> open_external_uri(std::string uri) override;
  std::optional<std::string> show_input_box(InputBoxOptions options) override;
  std::vector<QuickPickItem> show_quick_pick(std::vector<QuickPickItem> items, QuickPickOptions options) override;
  std::vector<std::string> show_open_dialog(OpenDialogOptions options) override;
  std::optional<std::string> show_save_dialog(SaveDialogOptions options) override;

  // ---- commands.cpp: commands
  void register_command(std::string command_id) override;
  void register_text_editor_command(std::string command_id) override;
  void unregister_command(std::string command_id) override;
  WitResult<std::string> execute_command(std::string command_id, std::string args) override;
  WitResult<std::string> execute_built_in_command(std::string command_id, std::string args) override;
  std::vector<std::string> get_all_commands(bool filter_internal) override;

  // ---- editor.cpp: editors and decorations
  std::optional<std::string> get_active_text_editor_uri() override;
  std::optional<std::string> get_active_text_editor_language_id() override;
  std::vector<std::string> get_visible_text_editors() override;
  std::optional<Range> get_active_text_editor_selection() override;
  std::vector<Range> get_active_text_editor_selections() override;
  std::vector<Range> get_active_text_editor_visible_ranges() override;
  std::optional<std::uint32_t> get_active_text_editor_view_column() override;
  WitResult<void> set_text_editor_selection(std::string uri, Range selection) override;
  WitResult<void> set_text_editor_selections(std::string uri, std::vector<Range> selections) override;
  WitResult<void> reveal_range(std::string uri, Range range, std::uint32_t reveal_type) override;
  WitResult<void> close_active_editor() override;
  WitResult<void> insert_snippet(std::string uri, std::string snippet, std::optional<Range> range) override;
  void show_text_document(std::string uri) override;
  WitResult<void> show_text_document_at(std::string uri, Range selection, bool preserve_focus) override;
  WitResult<void> diff_editor_open(std::string left_uri, std::string right_uri, std::string title) override;
  std::uint64_t create_decoration_type(DecorationRenderOptions options) override;
  WitResult<void> set_decorations(std::string uri, std::uint64_t decoration_type,
                                  std::vector<DecorationOptions> decorations) override;
  void delete_decoration_type(std::uint64_t decoration_type) override;

  // ---- languages.cpp: languages
  std::vector<std::string> get_languages() override;
  WitResult<std::uint64_t> register_language_configuration(LanguageConfiguration configuration) override;
  void unregister_language_configuration(std::uint64_t registration) override;

  // ---- scm.cpp: source control
  WitResult<std::uint64_t> scm_create_source_control(std::string id, std::string label,
                                                     std::optional<std::string> root_uri) override;
  WitResult<std::uint64_t> scm_create_resource_group(std::uint64_t source_control, std::string id,
                                                     std::string label) override;
  void scm_dispose(std::uint64_t source_control) override;
  void scm_dispose_resource_group(std::uint64_t group) override;
  void scm_set_count(std::uint64_t source_control, std::uint32_t count) override;
  std::string scm_get_input_box_value(std::uint64_t source_control) override;
  void scm_set_input_box_value(std::uint64_t source_control, std::string value) override;
  void scm_set_commit_template(std::uint64_t source_control, std::string template_) override;
  WitResult<void> scm_set_resource_groups(
      std::uint64_t source_control, std::vector<std::pair<std::string, std::vector<ScmResourceState>>> groups) override;

  // ---- tasks_debug.cpp: tasks and debugging
  WitResult<std::uint64_t> register_task_provider(std::string task_type) override;
  void unregister_task_provider(std::uint64_t registration) override;
  WitResult<std::uint64_t> execute_task(Task task) override;
  WitResult<void> terminate_task_execution(std::uint64_t execution) override;
  std::vector<Task> fetch_tasks(std::optional<std::string> task_type) override;
  WitResult<std::uint64_t> register_debug_adapter_descriptor(std::string debug_type, std::string command,
                                                             std::vector<std::string> args) override;
  void unregister_debug_adapter_descriptor(std::uint64_t registration) override;
  WitResult<std::uint64_t> start_debug_session(DebugConfiguration configuration) override;
  WitResult<void> stop_debug_session(std::uint64_t session) override;
  WitResult<void> add_breakpoints(std::vector<SourceBreakpoint> breakpoints) override;
  WitResult<void> remove_breakpoints(std::vector<std::string> ids) override;
  std::vector<SourceBreakpoint> get_breakpoints() override;

  // ---- notebooks_test_runs.cpp: notebooks and test runs
  WitResult<std::uint64_t> notebook_open_document(std::string uri) override;
  WitResult<void> notebook_close_document(std::uint64_t notebook) override;
  std::vector<NotebookCell> notebook_get_cells(std::uint64_t notebook) override;
  WitResult<NotebookCellOutput> notebook_execute_cell(std::uint64_t notebook, std::uint32_t cell_index) override;
  WitResult<void> notebook_apply_edit(std::uint64_t notebook, std::uint32_t cell_index, std::string value) override;
  WitResult<void> notebook_insert_cell(std::uint64_t notebook, std::uint32_t index, std::uint32_t kind,
                                       std::string language_id, std::string value) override;
  WitResult<void> notebook_delete_cell(std::uint64_t notebook, std::uint32_t index) override;
  WitResult<std::uint64_t> test_controller_create(std::string id, std::string label) override;
  void test_controller_dispose(std::uint64_t controller) override;
  WitResult<void> test_controller_add_items(std::uint64_t controller, std::vector<TestItem> items) override;
  WitResult<std::uint64_t> test_run_create(std::uint64_t controller, std::optional<std::string> name) override;
  void test_run_started(std::uint64_t run, std::string test_id) override;
  void test_run_passed(std::uint64_t run, std::string test_id, std::optional<std::uint64_t> duration_ms) override;
  void test_run_failed(std::uint64_t run, std::string test_id, std::string message,
                       std::optional<std::uint64_t> duration_ms) override;
  void test_run_errored(std::uint64_t run, std::string test_id, std::string message,
                        std::optional<std::uint64_t> duration_ms) override;
  void test_run_skipped(std::uint64_t run, std::string test_id) override;
  void test_run_end(std::uint64_t run) override;

  // ---- environment.cpp: environment, extension metadata and paths, telemetry
  std::string env_app_name() override;
  std::string env_app_root() override;
  std::string env_language() override;
  std::string env_machine_id() override;
  std::string env_session_id() override;
  std::optional<std::string> env_shell() override;
  std::optional<std::string> env_remote_name() override;
  bool env_is_new_app_install() override;
  WitResult<std::string> env_clipboard_read_text() override;
  WitResult<void> env_clipboard_write_text(std::string text) override;
  std::string get_extension_id() override;
  std::string get_extension_path() override;
  std::string get_extension_version() override;
  std::string get_extension_global_storage_path() override;
  std::string get_extension_workspace_storage_path() override;
  std::string get_extension_log_path() override;
  bool is_extension_active(std::string extension_id) override;
  std::optional<std::string> get_extension_exports(std::string extension_id) override;
  void telemetry_send_event(std::string event_name,
                            std::vector<std::pair<std::string, std::string>> properties) override;

 private:
  static std::uint64_t draw(std::uint64_t& counter) { return counter++; }

  // A path or document URI through the workspace sandbox, against this extension's folders:
  // where it leads beneath its folder's descriptor, or the entry it names itself.
  WitResult<WorkspacePath> sandboxed(std::string_view path) const;
  WitResult<WorkspaceEntry> sandboxed_entry(std::string_view path) const;
  // The file's text, or the error text after the warning every failed text read logs.
  WitResult<std::string> read_text(const WorkspacePath& path) const;
  // A regular file to read whole, refused when it is larger than the extension's memory.
  WitResult<platform::UniqueFd> open_for_reading(const WorkspacePath& path) const;
  // The most a whole-file read takes in.
  std::size_t whole_file_limit() const;
  // Writes the whole file (created when missing), never through a FIFO or a device, and never
  // in place into a file with more than one link.
  static WitResult<void> write_bytes(const WorkspacePath& path, std::string_view data);
  // Removes a folder with everything in it (a link to a folder goes as a link).
  static WitResult<void> remove_tree(const WorkspaceEntry& entry);
  // Moves the entry `source` names onto `target`; a move onto the same file is left undone.
  WitResult<void> move_path(std::string_view source, std::string_view target, bool overwrite) const;
  void test_result(std::uint64_t run, TestResultEntry entry);
  void keep_log_line(std::string line);
  // Appends `text` to a history within its caps and the shared budget: past either its oldest
  // entries go, and a text that finds no room even alone is not kept.
  void keep_in_history(TextHistory& history, std::string text, std::size_t max_count, std::string_view name);
  // The untitled documents and every document's language id, as the budget counts them.
  std::size_t documents_footprint() const;
  // Whether `table` may take an entry under `key`: one already there is replaced; a new one
  // must find the table under the entry cap. A refusal is logged once per table.
  template <class Map>
  bool room_for(const Map& table, const typename Map::key_type& key, std::string_view name) {
    if (table.size() < settings_.caps.entries || table.contains(key)) return true;
    refused(name, settings_.caps.entries);
    return false;
  }
  // The same for a table of fresh handles, which always takes a new entry.
  template <class Map>
  bool room_for_new(const Map& table, std::string_view name) {
    if (table.size() < settings_.caps.entries) return true;
    refused(name, settings_.caps.entries);
    return false;
  }
  // Keeps `value` under a fresh handle from `counter`, within the entry cap and the shared
  // budget; a refused entry draws no handle.
  template <class Map>
  WitResult<std::uint64_t> keep_new(Map& table, std::uint64_t& counter, typename Map::mapped_type value,
                                    std::string_view name) {
    if (!room_for_new(table, name)) return refusal(name);
    if (!reshare_or_refuse(0, node_bytes(counter, value), name)) return shared_refusal(name);
    std::uint64_t handle = draw(counter);
    table.emplace(handle, std::move(value));
    return handle;
  }
  // Sets table[key] = value (after room_for) within the shared budget; false when the growth
  // does not fit, and the old entry stays.
  template <class Map>
  bool put_shared(Map& table, typename Map::key_type key, typename Map::mapped_type value, std::string_view name) {
    auto found = table.find(key);
    std::size_t held = found == table.end() ? 0 : node_bytes(found->first, found->second);
    if (!reshare_or_refuse(held, node_bytes(key, value), name)) return false;
    table.insert_or_assign(std::move(key), std::move(value));
    return true;
  }
  // Erases table[key], when it is there, giving back what it held.
  template <class Map>
  void erase_shared(Map& table, const typename Map::key_type& key) {
    auto found = table.find(key);
    if (found == table.end()) return;
    unshare(node_bytes(found->first, found->second));
    table.erase(found);
  }
  template <class Map>
  void clear_shared(Map& table) {
    for (const auto& [key, value] : table) unshare(node_bytes(key, value));
    table.clear();
  }
  // Sets table[key] = value unless the table's keys and values (`bytes`, kept current here)
  // would pass the stored-bytes cap; erases likewise. `prefix` bytes (a section's name) count
  // with each entry.
  WitResult<void> store_text(std::map<std::string, std::string>& table, std::size_t& bytes, std::string key,
                             std::string value, std::string_view name, std::size_t prefix = 0);
  void erase_text(std::map<std::string, std::string>& table, std::size_t& bytes, const std::string& key);
  // Moves this extension's share of the budget all extensions share from `held` to `needed`
  // bytes: a growth must fit what is left of the budget, or nothing moves and the answer is
  // false; a shrink always succeeds.
  bool reshare(std::size_t held, std::size_t needed);
  // The same for an entry of the table `name` that is refused when it does not fit, which is
  // logged once per table.
  bool reshare_or_refuse(std::size_t held, std::size_t needed, std::string_view name);
  // Gives back what an entry that goes held.
  void unshare(std::size_t held) { reshare(held, 0); }
  // The error a refused entry answers, after the one log line: past this extension's cap, or
  // past what all extensions share.
  tl::unexpected<std::string> refusal(std::string_view name);
  static tl::unexpected<std::string> shared_refusal(std::string_view name);
  void refused(std::string_view name, std::size_t cap);
  // Logs once per table that it dropped its oldest entries to stay within its caps.
  void dropped_oldest(std::string_view name);
  // What the bridge reads of this record: the documents and the workspace folders.
  bridge::BridgeContext bridge_context() const;

  const HostSettings settings_;
  std::size_t shared_bytes_ = 0;      // what this record holds of the shared budget
  std::size_t documents_shared_ = 0;  // the part of it for documents_footprint()
  std::size_t status_message_bytes_ = 0;
  // The keys and values held by each string table.
  std::size_t configuration_bytes_ = 0;
  std::size_t workspace_state_bytes_ = 0;
  std::size_t global_state_bytes_ = 0;
  std::size_t storage_bytes_ = 0;
  std::size_t secrets_bytes_ = 0;
  std::set<std::string, std::less<>> capped_tables_;          // the tables whose cap was logged
  std::set<std::string, std::less<>> shared_refused_tables_;  // the tables refused by the shared budget
  bridge::Bridge bridge_;
  // The workspace folders' descriptors, kept current with workspace_folders.
  mutable WorkspaceRoots roots_;
};

}  // namespace orbin::wasm
