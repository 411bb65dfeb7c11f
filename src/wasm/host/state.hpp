#pragma once
// The host side of one loaded extension: its copy of the editor's documents and workspace
// folders, the tables its host functions record into, and its handle counters. Every HostApi
// operation is defined in the file of its group (named beside each group below).
//
// The runtime calls into an extension only under its one lock, so the host functions run one
// at a time against this record and it needs no lock of its own. No operation throws and
// every string it answers is UTF-8: either would trap the calling extension.
//
// Every table the host functions fill is a CappedTable or a RollingTable (tables.hpp): it keeps
// its own caps and takes what an entry costs from this extension's share of the budget all
// extensions share (budget.hpp), and the record gives all of it back when it ends, as its
// extension is unloaded or instantiated again in a fresh record. The documents the editor
// mirrors in are the editor's and count for nothing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wasm/host/bridge/bridge.hpp"
#include "wasm/host/footprint.hpp"
#include "wasm/host/sandbox.hpp"
#include "wasm/host/settings.hpp"
#include "wasm/host/tables.hpp"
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

// What the entries above hold, for their tables' costs (footprint.hpp).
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

// The manifest fields the extension can ask for.
struct ExtensionIdentity {
  std::string id;
  std::string path;
  std::string version;
};

class WasmHostState final : public HostApi {
 public:
  WasmHostState(ExtensionIdentity identity, HostSettings settings)
      : settings_(std::move(settings)),
        share_(settings_.budget, identity.id),
        extension_id(std::move(identity.id)),
        extension_path(std::move(identity.path)),
        extension_version(std::move(identity.version)),
        bridge_(settings_.bridge) {}
  WasmHostState(const WasmHostState&) = delete;
  WasmHostState& operator=(const WasmHostState&) = delete;

 private:
  // First, so that the tables below find their caps and their share, and give it back before it
  // ends.
  const HostSettings settings_;
  HostShare share_;
  const HostTableCaps& caps() const { return settings_.caps; }

 public:
  // ---- the record; the runtime keeps documents, workspace_folders and active_editor_uri
  // current between calls into the extension. Every table the extension fills is a table of
  // tables.hpp, holding its caps and taking from this extension's share.
  std::map<std::string, WasmDocument> documents;  // the editor's, by URI, compared as exact text
  CappedTable<std::string, WasmDocument> untitled_documents{share_, "untitled documents", caps().entries,
                                                            caps().untitled_bytes};
  // The language ids the extension gave documents of the editor's, until the editor syncs them.
  CappedTable<std::string, std::string> document_languages{share_, "document languages", caps().entries,
                                                           caps().stored_bytes};
  CappedTable<std::pair<std::string, std::string>, std::string> configuration{
      share_, "configuration values", SIZE_MAX, caps().stored_bytes};  // (section, key) -> value
  CappedTable<std::string, std::vector<Diagnostic>> diagnostics{share_, "diagnostics by URI", caps().entries,
                                                                caps().diagnostics_bytes};
  CappedTable<std::string, StatusBarItem> status_bar_items{share_, "status bar items", caps().entries};  // by id
  RollingTable<std::pair<std::uint64_t, std::string>> status_bar_messages{share_, "status bar messages", caps().entries,
                                                                          caps().history_bytes};
  CappedTable<std::string, RollingTable<std::string>> output_channels{share_, "output channels",
                                                                      caps().output_channels};  // -> lines
  CappedTable<std::string, std::string> storage{share_, "storage values", SIZE_MAX, caps().stored_bytes};
  CappedTable<std::string, std::string> global_state{share_, "global state values", SIZE_MAX, caps().stored_bytes};
  CappedTable<std::string, std::string> workspace_state{share_, "workspace state values", SIZE_MAX,
                                                        caps().stored_bytes};
  // Kept in memory only and never written to a log line.
  CappedTable<std::string, std::string> secrets{share_, "secrets", SIZE_MAX, caps().stored_bytes};
  RollingTable<std::pair<std::uint64_t, DecorationRenderOptions>> decoration_types{share_, "decoration types",
                                                                                   caps().entries};
  CappedTable<std::uint64_t, SourceControlEntry> source_controls{share_, "source controls", caps().entries};
  CappedTable<std::string, ProgressEntry> progress{share_, "progress entries", caps().entries};  // by progress id
  CappedTable<std::uint64_t, TestControllerEntry> test_controllers{share_, "test controllers", caps().entries};
  CappedTable<std::uint64_t, TestRunEntry> test_runs{share_, "test runs", caps().entries};
  CappedTable<std::uint64_t, std::string> notebooks{share_, "notebooks", caps().entries};            // -> notebook URI
  CappedTable<std::uint64_t, std::string> task_providers{share_, "task providers", caps().entries};  // -> task type
  // -> "{type}:{command}:{args}"
  CappedTable<std::uint64_t, std::string> debug_adapters{share_, "debug adapters", caps().entries};
  CappedTable<std::uint64_t, LanguageConfiguration> language_configurations{share_, "language configurations",
                                                                            caps().entries};
  RollingTable<std::string> log_lines{share_, "log lines", caps().log_lines, caps().history_bytes};
  std::vector<std::string> workspace_folders;  // in the editor's order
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

  // What this extension holds of the budget all extensions share.
  std::size_t share_held() const { return share_.held(); }

  // The extension's TypeScript server and language servers (execute-command's two
  // pseudo-commands); they end with this record.
  const bridge::Bridge& bridge() const { return bridge_; }
  // For a document the editor synced (stored first): a path the TypeScript server was told
  // about is announced again with the new text, and a language server told of the URI hears
  // of a changed text before its next request; nothing is started.
  void document_synced(const std::string& uri);
  // The instance can never call its servers again, so they go at once.
  void instance_trapped() override { bridge_.end_servers(); }
  // The editor closed the document `uri`: a language the extension gave it goes too.
  void document_closed(const std::string& uri);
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
  // A regular file to read whole, refused when it is larger than the extension's memory, or
  // than what that memory can still grow by (whole_file_limit).
  WitResult<platform::UniqueFd> open_for_reading(const WorkspacePath& path) const;
  // The most a whole-file read takes in, so that handing it to the guest never traps it.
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
  // The document under `uri`: an untitled one of the extension's, or the editor's with the
  // language the extension gave it.
  std::optional<bridge::DocumentView> document(const std::string& uri) const;
  // What the bridge reads of this record: the documents and the workspace folders.
  bridge::BridgeContext bridge_context() const;

  bridge::Bridge bridge_;
  // The workspace folders' descriptors, kept current with workspace_folders.
  mutable WorkspaceRoots roots_;
};

}  // namespace orbin::wasm
