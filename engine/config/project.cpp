/*
 * Loads a folder of YAML project files into checked Project values. Each text is decoded into
 * plain file structs, which Project::parse checks and converts; static pipelines are built at that
 * point, while chains are kept as configuration because their pipelines depend on toggles read
 * later. The folder loader handles each file by itself, so a bad one becomes an error entry beside
 * the projects that did load. Pipeline ids are unique within a project and project ids within the
 * folder.
 */
#include "config/project.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/utf8.hpp"

namespace tarnwell::config {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------------------------
// Readers

Status decode(const doc::Value& v, GithubFile& out) {
    out = GithubFile{};
    return doc::read_struct(v, "GithubFile", doc::Unknown::refuse, {doc::field("token", out.token)});
}

Status decode(const doc::Value& v, InfisicalProject& out) {
    out = InfisicalProject{};
    return doc::read_struct(v, "InfisicalProject", doc::Unknown::refuse,
                            {
                                doc::required("project", out.project),
                                doc::field("path", out.path),
                                doc::field("environments", out.environments),
                            });
}

// A step is either plain text, which becomes the script of an unnamed step, or a mapping with
// `run` and perhaps `name`. An unnamed step later gets its title from first_line.
Status decode(const doc::Value& v, StepFile& out) {
    return doc::untagged(v, "StepFile",
                         {
                             [&out](const doc::Value& s) -> Status {
                                 auto script = doc::string_only(s);
                                 if (!script) return std::unexpected(std::move(script.error()));
                                 out = StepFile{std::nullopt, std::move(*script)};
                                 return {};
                             },
                             [&out](const doc::Value& s) -> Status {
                                 // Read into a local first, so a mapping that fails leaves `out`
                                 // untouched.
                                 StepFile step;
                                 auto st =
                                     doc::read_struct(s, "StepFile", doc::Unknown::ignore,
                                                      {doc::required("run", step.run), doc::field("name", step.name)});
                                 if (!st) return st;
                                 out = std::move(step);
                                 return {};
                             },
                         });
}

Status decode(const doc::Value& v, JobFile& out) {
    out = JobFile{};
    return doc::read_struct(v, "JobFile", doc::Unknown::refuse,
                            {
                                doc::required("id", out.id),
                                doc::field("name", out.name),
                                doc::field("needs", out.needs),
                                doc::field("runs_on", out.runs_on),
                                doc::field("timeout", out.timeout),
                                doc::required("steps", out.steps),
                                doc::field("env", out.env),
                                doc::field("secrets", out.secrets),
                                doc::field("clean", out.clean),
                                doc::field("artifacts", out.artifacts),
                                doc::field("paths", out.paths),
                                doc::field("on", out.on),
                                doc::field("status", out.status),
                            });
}

Status decode(const doc::Value& v, PipelineFile& out) {
    out = PipelineFile{};
    return doc::read_struct(v, "PipelineFile", doc::Unknown::refuse,
                            {
                                doc::required("id", out.id),
                                doc::field("name", out.name),
                                doc::field("description", out.description),
                                doc::field("branch", out.branch),
                                doc::field("pull_requests", out.pull_requests),
                                doc::field("default_branch", out.default_branch),
                                doc::required("jobs", out.jobs),
                            });
}

// `id` may be left out, since Project::parse can take it from the file name; `name` and `repo`
// have no such substitute.
Status decode(const doc::Value& v, ProjectFile& out) {
    out = ProjectFile{};
    return doc::read_struct(v, "ProjectFile", doc::Unknown::refuse,
                            {
                                doc::field("id", out.id),
                                doc::required("name", out.name),
                                doc::field("description", out.description),
                                doc::required("repo", out.repo),
                                doc::field("settings_branch", out.settings_branch),
                                doc::field("github", out.github),
                                doc::field("env", out.env),
                                doc::field("values", out.values),
                                doc::field("secrets", out.secrets),
                                doc::field("infisical", out.infisical),
                                doc::field("chains", out.chains),
                                doc::field("pipelines", out.pipelines),
                            });
}

// ---------------------------------------------------------------------------------------------------------------
// Checks

Status check_id(std::string_view kind, std::string_view id) {
    // The empty test is needed because all_of is true for an empty range. Comparing against ASCII
    // ranges keeps the result independent of the locale and refuses every byte of a non-ASCII
    // letter.
    const bool chars_ok = !id.empty() && std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
    const std::string named = std::string(kind) + " id '" + std::string(id) + "'";
    if (!chars_ok) return fail(named + " must be letters, digits, '-', '_' or '.'");
    // Refuses ".", ".." and longer runs of dots, while "a..b" passes.
    if (std::ranges::all_of(id, [](char c) { return c == '.'; })) {
        return fail(named + " must not be dots alone, which as a folder name would lead outside the workspaces");
    }
    return {};
}

// Gives a step without a name its title: the first line that is neither blank nor a comment,
// trimmed and cut to 60 characters. "#!/bin/sh", an empty line and "make all" give "make all"; a
// script of comments alone gives "script".
std::string first_line(std::string_view script) {
    std::size_t start = 0;
    while (start <= script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string_view::npos) end = script.size();
        std::string_view line = script.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        if (!line.empty() && line.front() != '#') return std::string(utf8::first_chars(line, 60));
        // For the last line `end` is the script's size, so this steps one past it and ends the
        // loop.
        start = end + 1;
    }
    return "script";
}

namespace {

// The name without the part after its last dot; a name whose only dot leads it keeps it all.
std::string_view without_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Empty for a name whose only dot leads it, so a file called ".yaml" is not loaded as a project.
// "shop.api.yml" gives "yml".
std::string_view extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// Checks the id and records it in one step. One `taken` list serves a project's chains and static
// pipelines alike, so they cannot claim the same id.
Status reserve(std::vector<std::string>& taken, const std::string& id) {
    if (auto st = check_id("pipeline", id); !st) return st;
    if (std::ranges::find(taken, id) != taken.end()) return fail("pipeline '" + id + "' is defined twice");
    taken.push_back(id);
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// One project file

Result<Project> Project::parse(std::string_view text, const fs::path& path) {
    // Every check below runs before the Project is filled, so a failure returns only the error and
    // never a half-built project.
    auto file = doc::read_yaml<ProjectFile>(text);
    if (!file) return std::unexpected(std::move(file.error()));

    std::string id;
    if (file->id) {
        id = *file->id;
    } else {
        // Binding native() to a std::string holds on POSIX systems, where paths are stored as
        // char; on Windows it is a wide string.
        const std::string name = path.filename().native();
        // "shop.api.yaml" gives "shop.api". Names that are not valid UTF-8 all become "project",
        // so two such files without an `id` clash in load_projects and the second is reported.
        id = utf8::valid(name) ? std::string(without_extension(name)) : "project";
    }
    if (auto st = check_id("project", id); !st) return std::unexpected(std::move(st.error()));

    // The address goes to git as an argument of its own; a leading dash would make it an option.
    if (file->repo.starts_with('-')) {
        return fail("repo '" + file->repo + "' must not begin with '-', which git would read as an option");
    }

    std::vector<std::string> taken;
    for (const auto& c : file->chains) {
        // All three ids are reserved even when the chain will have no preview, because toggles are
        // not known yet and may change later. With a chain "app", a static pipeline "app-preview"
        // is refused as defined twice.
        for (const char* suffix : {"", "-preview", "-prune"}) {
            if (auto st = reserve(taken, c.id + suffix); !st) return std::unexpected(std::move(st.error()));
        }
    }
    std::vector<model::Pipeline> pipelines;
    for (const auto& pf : file->pipelines) {
        if (auto st = reserve(taken, pf.id); !st) return std::unexpected(std::move(st.error()));
        // Uses the file's env and name, so it must come before they are moved into the Project
        // below.
        auto p = static_pipeline(pf, file->env, file->name);
        if (!p) return std::unexpected(std::move(p.error()).context("pipeline '" + pf.id + "'"));
        pipelines.push_back(std::move(*p));
    }

    for (const auto& [name, source] : file->secrets) {
        constexpr std::string_view kPrefix = "keychain:";
        // The prefix test has to come first: substr throws when the start lies beyond the end, as
        // it would for a shorter text. "keychain:ci/token" passes, "keychain:token" has no '/' and
        // fails.
        if (!source.starts_with(kPrefix) ||
            std::string_view(source).substr(kPrefix.size()).find('/') == std::string_view::npos) {
            return fail("secret source '" + source + "' must be keychain:<service>/<account>");
        }
    }

    if (file->infisical && (utf8::is_blank(file->infisical->project) || !file->infisical->path.starts_with('/'))) {
        return fail("infisical: needs a project id, and a path that starts with '/'");
    }

    Project p;
    p.id = std::move(id);
    p.name = std::move(file->name);
    p.description = std::move(file->description);
    // Has to be derived before the next statement moves the address away.
    p.github_repo = chain::github_repo(file->repo);
    p.repo = std::move(file->repo);
    p.settings_branch = std::move(file->settings_branch);
    if (file->github) p.github_token = std::move(file->github->token);
    p.env = std::move(file->env);
    p.values = std::move(file->values);
    p.secrets = std::move(file->secrets);
    p.infisical = std::move(file->infisical);
    p.chains = std::move(file->chains);
    p.static_pipelines = std::move(pipelines);
    p.path = path;
    return p;
}

nlohmann::json ProjectError::to_json() const {
    return nlohmann::json{{"error", error}, {"file", file}};
}

// ---------------------------------------------------------------------------------------------------------------
// The projects folder

namespace {

// The whole file as UTF-8 text; errors are the operating system's or "stream did not contain valid UTF-8".
Result<std::string> read_utf8(const fs::path& file) {
    auto text = files::read_all(file);
    if (!text) return text;
    if (!utf8::valid(*text)) return fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

// Works in three passes: collect the YAML paths, parse them in file name order, then sort the
// projects by display name. Failures of single files go to `errors` and the loop carries on.
Projects load_projects(const fs::path& dir) {
    Projects out;
    std::vector<fs::path> paths;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that is missing or cannot be opened gives an empty result without an error entry.
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;  // a listing that breaks off part-way keeps what it has read
        const std::string name = it->path().filename().native();
        const std::string_view ext = extension(name);
        // The match is case-sensitive, so "shop.YAML" is passed over.
        if (ext == "yaml" || ext == "yml") paths.push_back(it->path());
    }
    // Directory order is unspecified. Sorting by file name makes it predictable which of two files
    // with the same project id is kept.
    std::ranges::sort(
        paths, [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

    for (const auto& path : paths) {
        const std::string name = path.filename().native();
        // ProjectError::to_json puts this name into JSON, and the JSON library throws when it
        // serialises text that is not UTF-8, so such a name is left empty.
        const std::string file = utf8::valid(name) ? name : std::string();
        auto text = read_utf8(path);
        if (!text) {
            out.errors.push_back({file, text.error().text()});
            continue;
        }
        auto project = Project::parse(*text, path);
        if (!project) {
            out.errors.push_back({file, project.error().text()});
            continue;
        }
        // The first file in name order keeps the id: if a.yaml and b.yaml both say "shop", b.yaml
        // is reported.
        const bool taken = std::ranges::any_of(out.projects, [&](const Project& p) { return p.id == project->id; });
        if (taken) {
            out.errors.push_back({file, "project id '" + project->id + "' is already taken"});
            continue;
        }
        out.projects.push_back(std::move(*project));
    }

    // Lower-cased names are computed once, and positions are sorted instead of whole projects. For
    // "Zed" and "api" the keys are "zed" and "api", and `order` goes from 0, 1 to 1, 0.
    std::vector<std::string> keys;
    keys.reserve(out.projects.size());
    std::vector<std::size_t> order(out.projects.size());
    for (std::size_t i = 0; i < out.projects.size(); ++i) {
        keys.push_back(utf8::to_lower(out.projects[i].name));
        order[i] = i;
    }
    // Stable, so projects whose names differ only in case, or not at all, stay in file name order.
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<Project> sorted;
    sorted.reserve(order.size());
    // `order` holds each position exactly once, so no project is moved from twice.
    for (const std::size_t i : order)
        sorted.push_back(std::move(out.projects[i]));
    out.projects = std::move(sorted);
    return out;
}

}  // namespace tarnwell::config
