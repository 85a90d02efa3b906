// Opening the engine, its settings and projects, notices, project status, live switching and paths.
#include "engine/engine.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <system_error>

#include "base/utf8.hpp"

namespace tarnwell::engine {

namespace fs = std::filesystem;

nlohmann::json to_json(const ProjectStatus& s) {
    nlohmann::json j = nlohmann::json::object();
    j["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
    j["fetched_at"] = s.fetched_at ? nlohmann::json(*s.fetched_at) : nlohmann::json(nullptr);
    return j;
}

nlohmann::json to_json(const Notice& n) {
    return nlohmann::json{{"at", n.at}, {"project", n.project}, {"text", n.text}};
}

nlohmann::json to_json(const AgentInfo& a) {
    nlohmann::json j = nlohmann::json::object();
    j["job_id"] = a.job_id ? nlohmann::json(*a.job_id) : nlohmann::json(nullptr);
    j["labels"] = a.labels;
    j["last_seen"] = a.last_seen ? nlohmann::json(*a.last_seen) : nlohmann::json(nullptr);
    j["name"] = a.name;
    j["online"] = a.online;
    j["token_id"] = a.token_id;
    return j;
}

void SettingsEdit::apply(config::Settings& s) const {
    if (public_url) {
        std::string url = *public_url;
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        s.public_url = std::move(url);
    }
    if (poll_seconds) s.poll_seconds = std::clamp<std::uint64_t>(*poll_seconds, 10, 3600);
    if (min_free_gb) s.min_free_gb = std::min<std::uint64_t>(*min_free_gb, 500);
    if (keep_runs) s.keep_runs = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(*keep_runs, 5, 1000));
    if (projects_dir) {
        auto trimmed = utf8::trim(*projects_dir);
        if (trimmed.empty()) {
            s.projects_dir.reset();
        } else {
            s.projects_dir = fs::path(std::string(trimmed));
        }
    }
}

namespace {

std::shared_ptr<Loaded> load(const fs::path& folder, std::uint64_t generation) {
    auto loaded = std::make_shared<Loaded>();
    auto [projects, errors] = config::load_projects(folder);
    loaded->projects = std::move(projects);
    loaded->errors = std::move(errors);
    loaded->generation = generation;
    return loaded;
}

// One engine per data directory. A second one must not recover: it would kill the steps of the first one's
// jobs and fail them while they run. The lock goes with the process, however it ends, so no stale lock
// outlives a killed engine.
Result<files::Fd> lock_data_dir(const fs::path& data_dir) {
    const fs::path file = data_dir / "tarnwell.lock";
    auto lock = files::lock_exclusive(file);
    if (lock) return lock;
    if (lock.error() == Error::os(EWOULDBLOCK)) return fail("Tarnwell is already running here");
    return fail(std::move(lock.error()).context("locking " + file.string()));
}

// The data directory holds the admin tokens, the logs and the kept files: readable by its owner alone.
// Folders and files the engine makes later are made that way; what an earlier version left (0755 folders,
// 0644 files) is tightened here. A folder already private was made so, with everything in it, and is not
// walked again. The jobs' workspaces and the mirrors are git's and the steps' to shape: only their top
// folders are closed.
void make_data_dir_private(const fs::path& data_dir) {
    (void)files::make_private(data_dir / "config.yml");
    for (const char* folder : {"logs", "artifacts", "tmp"}) {
        struct stat st {};
        const fs::path path = data_dir / folder;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
            (void)files::make_private(path);
    }
    for (const char* folder : {"work", "mirrors", "projects"}) {
        struct stat st {};
        const fs::path path = data_dir / folder;
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) != 0)
            (void)::chmod(path.c_str(), st.st_mode & 07700);
    }
}

// The id a folder or file of the engine's is named by, as std::to_string writes it; none for other names.
std::optional<std::int64_t> id_named(std::string_view name) {
    if (name.empty() || name.front() == '0' || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec != std::errc() || end != name.data() + name.size()) return std::nullopt;
    return id;
}

// The names in a folder, read to the end before any is removed; none when it cannot be read.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

// The job id a tmp/ entry belongs to: a job's script folder "<id>" or the bundle "job-<id>.bundle" made for an
// agent. None for anything else.
std::optional<std::int64_t> tmp_owner(std::string_view name) {
    if (name.starts_with("job-") && name.ends_with(".bundle")) name = name.substr(4, name.size() - 4 - 7);
    return id_named(name);
}

// A job left running by an engine that was killed may still have its step running: the step's process
// group outlives the engine and would go on writing in the workspace that the next job of the pipeline is
// given. The runner recorded the group in the job's script folder (tmp/<job id>, as the job task names it),
// so it is killed before the job is failed, as long as the record still names the step's own leader. Then
// tmp/ keeps only what a running job owns: the failed jobs' script folders go, and so does whatever a kill
// left there before (a bundle between its making and its removal).
Status recover(store::Store& store, const fs::path& data_dir) {
    for (const std::int64_t job_id : store.running_job_ids())
        (void)runner::stop_recorded_group(data_dir / "tmp" / std::to_string(job_id));
    if (auto recovered = store.recover(); !recovered) return fail(std::move(recovered.error()));
    const auto running = store.running_job_ids();
    auto tmp = files::open_folder(data_dir / "tmp");
    if (!tmp) return {};
    for (const auto& name : names_in(data_dir / "tmp")) {
        const auto owner = tmp_owner(name);
        if (!owner || !std::ranges::binary_search(running, *owner)) (void)files::remove(tmp->get(), name);
    }
    return {};
}

// A run's logs and kept files are removed after its rows, so a kill between the two leaves them with no run
// to reach them by. They are removed here: the folders of logs/ and artifacts/ named by a run id that the
// store no longer has. Other names are left alone, and so is everything when the ids cannot be read.
void remove_pruned_runs_files(store::Store& store, const fs::path& data_dir) {
    const auto runs = store.run_ids();
    if (!runs) return;
    for (const char* folder : {"logs", "artifacts"}) {
        auto top = files::open_folder(data_dir / folder);
        if (!top) continue;
        for (const auto& name : names_in(data_dir / folder)) {
            const auto id = id_named(name);
            if (id && !runs->contains(*id)) (void)files::remove(top->get(), name);
        }
    }
}

}  // namespace

Result<std::shared_ptr<Engine>> Engine::open(fs::path data_dir, Runtime& runtime, Options options) {
    // The process that opens the engine hosts it, and a child that quits before reading its input must
    // not end that process.
    ignore_sigpipe();
    if (auto ok = config::check_work_path(data_dir); !ok) return fail(ok.error());
    // Kept absolute from here on: a relative data directory would break every git run that works in
    // another folder (a workspace fetches from the mirror by the mirror's path).
    {
        std::error_code ec;
        auto absolute = fs::absolute(data_dir, ec);
        if (ec) return fail(Error::os(ec));
        data_dir = std::move(absolute);
        if (!data_dir.has_filename() && data_dir.has_relative_path()) data_dir = data_dir.parent_path();
    }
    {
        std::error_code ec;
        if (data_dir.has_parent_path()) fs::create_directories(data_dir.parent_path(), ec);
        if (ec) return fail(Error::os(ec));
        if (auto made = files::make_private_folders(data_dir); !made) return fail(std::move(made.error()));
    }
    auto lock = lock_data_dir(data_dir);
    if (!lock) return fail(std::move(lock.error()));
    // The folder itself, whoever made it: with it closed, nothing in it can be reached by another user.
    if (::chmod(data_dir.c_str(), 0700) != 0) return fail(Error::os(errno).context("closing " + data_dir.string()));
    make_data_dir_private(data_dir);
    auto settings = config::Settings::load(data_dir);
    if (!settings) return fail(std::move(settings.error()));
    auto store = store::Store::open(data_dir / "tarnwell.db");
    if (!store) return fail(std::move(store.error()));
    if (auto recovered = recover(*store, data_dir); !recovered) return fail(std::move(recovered.error()));
    remove_pruned_runs_files(*store, data_dir);
    auto loaded = load(settings->projects_dir_in(data_dir), 1);
    auto env = env::capture(options.login);
    // A job's time limit is an elapsed limit like the agents' window: it is measured on the engine's clock.
    options.step_times.clock = options.clock;
    return std::make_shared<Engine>(Private{}, std::move(data_dir), std::move(*lock), std::move(*store),
                                    std::move(*settings), std::move(loaded), std::move(env), runtime,
                                    std::move(options));
}

Engine::Engine(Private, fs::path data_dir, files::Fd lock, store::Store store, config::Settings settings,
               std::shared_ptr<const Loaded> loaded, std::map<std::string, std::string> env, Runtime& runtime,
               Options options)
    : data_dir_(std::move(data_dir)),
      lock_(std::move(lock)),
      store_(std::move(store)),
      settings_(std::move(settings)),
      env_(std::move(env)),
      loaded_(std::move(loaded)),
      fetch_locks_(runtime.executor()),
      bundle_locks_(runtime.executor()),
      claim_locks_(runtime.executor()),
      runtime_(&runtime),
      options_(std::move(options)),
      // No time limit of its own: every caller sets the limit its own request needs.
      http_(runtime.pool(), std::chrono::milliseconds(0)),
      infisical_(std::make_unique<infisical::Infisical>(runtime.executor(), runtime.pool(), options_.clock)) {}

// ---- settings --------------------------------------------------------------------------------------

config::Settings Engine::settings() const {
    ReadLock lock(settings_mu_);
    return settings_;
}

Result<config::Settings> Engine::update_settings(const std::function<void(config::Settings&)>& edit) {
    WriteLock lock(settings_mu_);
    edit(settings_);
    // The edit stays in effect when the save fails; the file catches up at the next successful save.
    if (auto saved = settings_.save(data_dir_); !saved) return fail(std::move(saved.error()));
    return settings_;
}

// ---- projects --------------------------------------------------------------------------------------

std::shared_ptr<const Loaded> Engine::projects() const {
    ReadLock lock(loaded_mu_);
    return loaded_;
}

std::optional<config::Project> Loaded::find(std::string_view id) const {
    for (const auto& p : projects) {
        if (p.id == id) return p;
    }
    return std::nullopt;
}

std::optional<config::Project> Engine::project(std::string_view id) const {
    auto snapshot = projects();
    for (const auto& p : snapshot->projects) {
        if (p.id == id) return p;
    }
    return std::nullopt;
}

void Engine::reload() {
    auto folder = settings().projects_dir_in(data_dir_);
    auto fresh = load(folder, 0);
    {
        WriteLock lock(loaded_mu_);
        // Numbered under the lock, so of two reloads at once the later swap always has the higher number.
        fresh->generation = loaded_->generation + 1;
        loaded_ = std::move(fresh);
    }
    {
        MutexLock lock(status_mu_);
        for (auto& [id, status] : status_)
            status.cache.reset();
    }
    changes_.bump();
    poke_.fire();
}

// ---- notices and status ----------------------------------------------------------------------------

void Engine::notice(std::string project, std::string text) {
    {
        MutexLock lock(notices_mu_);
        notices_.push_front(Notice{options_.clock->wall_ms(), std::move(project), std::move(text)});
        while (notices_.size() > kNoticesKept)
            notices_.pop_back();
    }
    changes_.bump();
}

void Engine::store_write_failed(std::string project, std::string text) {
    std::fprintf(stderr, "tarnwell: %s: %s\n", project.c_str(), text.c_str());
    notice(std::move(project), std::move(text));
}

std::vector<Notice> Engine::notices() const {
    MutexLock lock(notices_mu_);
    return {notices_.begin(), notices_.end()};
}

ProjectStatus Engine::project_status(const std::string& project) const {
    MutexLock lock(status_mu_);
    auto it = status_.find(project);
    if (it == status_.end()) return {};
    return it->second;
}

// ---- live pipelines and pokes ----------------------------------------------------------------------

void Engine::set_live(const std::string& project, const std::string& pipeline, bool live) {
    store_.set_live(project, pipeline, live);
    {
        MutexLock lock(poked_mu_);
        poked_.insert(project);
    }
    poke_.fire();
    changes_.bump();
}

bool Engine::has_live_pipeline(const config::Project& p) {
    for (const auto& pipeline : p.static_pipelines) {
        if (store_.is_live(p.id, pipeline.id)) return true;
    }
    // A chain's release and preview pipelines are watched; its prune pipeline only runs when asked.
    for (const auto& chain : p.chains) {
        if (store_.is_live(p.id, chain.id)) return true;
        if (store_.is_live(p.id, chain.id + "-preview")) return true;
    }
    return false;
}

void Engine::poke(const std::string& project) {
    {
        MutexLock lock(poked_mu_);
        poked_.insert(project);
    }
    poke_.fire();
}

std::set<std::string> Engine::take_poked() {
    MutexLock lock(poked_mu_);
    return std::exchange(poked_, {});
}

// ---- paths -----------------------------------------------------------------------------------------

git::Mirror Engine::mirror(const config::Project& p) const {
    git::Mirror m;
    m.path = data_dir_ / "mirrors" / (p.id + ".git");
    m.url = p.repo;
    m.env.assign(env_.begin(), env_.end());  // the map keeps them in name order
    return m;
}

fs::path Engine::workspace(std::string_view project, std::string_view pipeline) const {
    return data_dir_ / "work" / project / pipeline;
}

fs::path Engine::log_path(std::int64_t run_id, std::int64_t job_id) const {
    return data_dir_ / "logs" / std::to_string(run_id) / (std::to_string(job_id) + ".log");
}

fs::path Engine::artifact_dir(std::int64_t run_id, std::string_view job_key) const {
    return data_dir_ / "artifacts" / std::to_string(run_id) / job_key;
}

// ---- this machine's job ----------------------------------------------------------------------------

std::optional<std::int64_t> Engine::local_slot() const {
    return local_slot_.get();
}

void Engine::set_local_slot(std::optional<std::int64_t> job_id) {
    local_slot_.set(job_id);
}

std::shared_ptr<std::atomic<bool>> Engine::make_cancel_token(std::int64_t job_id) {
    return cancel_tokens_.make(job_id);
}

void Engine::drop_cancel_token(std::int64_t job_id) {
    cancel_tokens_.drop(job_id);
}

}  // namespace tarnwell::engine
