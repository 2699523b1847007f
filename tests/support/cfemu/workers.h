// The Worker routes of the Cloudflare API emulator: the workers subdomain, R2 buckets with cursor
// paging, scripts with their settings, versions (newest first, annotations, bindings whose secret
// values stay on the server, modules with their content types), deployments with percentages and
// an activation lag, schedules, Durable Object migration tags, strict binding inheritance, and
// seeded observability events. The state lives in the emulator's State and is read and changed
// only under the emulator's mutex (through Emulator::With or inside a route).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "support/cfemu/emulator.h"

namespace plumtide::cfemu {

struct Module {
  std::string name;
  std::string content_type;
  std::string data;
};

struct Version {
  std::string id;
  int number = 0;
  json::Value annotations = json::Value::Object();
  json::Value bindings = json::Value::Array();  // secret_text bindings keep their "text" here
  std::vector<Module> modules;
  std::string main_module;
  std::string compatibility_date = "2026-11-01";
  std::vector<std::string> compatibility_flags;
};

struct Deployment {
  std::string id;
  std::vector<std::pair<std::string, double>> versions;  // version id, percentage
  json::Value annotations = json::Value::Object();
};

struct Worker {
  std::string account;
  std::string name;
  std::vector<Version> versions;        // newest first
  std::vector<Deployment> deployments;  // newest first, as listed
  std::optional<Deployment> pending;    // made, not yet listed (activation lag)
  int pending_reads = 0;                // list reads that still show the old deployment
  std::vector<std::string> schedules;
  std::string migration_tag;
  bool workers_dev = false;
  // Top-level members of the settings answer besides bindings and annotations (placement,
  // usage_model, last_analyzed_at ...).
  json::Value settings = json::Value::Object();

  Version* Find(const std::string& version_id);
  // The version the newest listed deployment sends the most traffic to, else the newest upload.
  const Version* Live() const;
};

struct Bucket {
  std::string name;
  std::string creation_date = "2026-01-01T00:00:00.000Z";
  std::string location = "WEUR";
  std::string storage_class = "Standard";
};

inline constexpr int kNeverActivates = -1;

struct WorkersState {
  std::map<std::string, std::string> subdomains;            // account id -> subdomain
  std::map<std::string, std::vector<Bucket>> buckets;       // account id -> buckets
  std::map<std::pair<std::string, std::string>, Worker> workers;  // (account id, name)
  // Reads of the deployment list before a new deployment shows; kNeverActivates: it never does.
  int activation_lag = 0;
  std::map<std::string, std::vector<json::Value>> events;   // account id -> observability events
  int next_id = 1;

  Worker* Find(const std::string& account, const std::string& name);
  std::string NewID(const std::string& prefix);
};

// The emulator's Worker state (made on first use).
WorkersState& Workers(State& state);

// A Worker whose one version (these bindings, secret values included, and annotations) is
// deployed at 100 per cent; it also joins the account's script list.
Worker& SeedWorker(State& state, const std::string& account, const std::string& name,
                   json::Value bindings, json::Value annotations = json::Value::Object());
// Uploads a version (not deployed) and gives its id.
std::string SeedVersion(State& state, Worker& worker, json::Value bindings,
                        json::Value annotations = json::Value::Object());

// Registers the routes; the emulator calls it once when it starts.
void InstallWorkerRoutes(Emulator& emu);

}  // namespace plumtide::cfemu
