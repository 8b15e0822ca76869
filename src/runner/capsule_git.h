// Delivery of a work capsule: commit the change in the clone and push it to the work branch
// on the code host, and the code-host remotes and credentials that clone and push use.
//
// The code-host token never appears on a command line or in the clone's configuration: the
// remote is the plain https address on the code host, and the token reaches only the clone
// and push git processes through their environment, where a credential helper scoped to the
// code host hands it to git (any helper configured elsewhere is switched off for them).
//
// Thread-safety: no state; a push runs on the capsule's own thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "runner/capsule_common.h"
#include "runner/shared.h"

namespace talmyr::runner {

// The delivery record: "git_push_requested", "git_push_status", "pushed_branch",
// "pushed_commit" and, when the push failed, "error".
using deliveryRecord = core::json::Object;

// The record of a run that attempted no push.
deliveryRecord defaultDeliveryRecord(bool pushRequested);

// Commits whatever the run changed and pushes HEAD to the work branch; appends its records to
// records and its lines to log. Never fails: the record says what happened.
deliveryRecord pushWorkBranch(const core::Context& ctx, const capsuleSession& s, const std::string& repoDir,
                              std::vector<commandRecord>& records, cappedBuffer& log, const WorkCapsuleSpec& spec);

// Whether the index holds staged changes; any failure counts as yes.
bool hasStagedChanges(const core::Context& ctx, const capsuleSession& s, const std::string& repoDir);

// "https://<host>/<owner>/<repo>.git" for a URL of the form "https://<host>/...",
// "http://<host>/..." or "git@<host>:..." (case-sensitive, a trailing ".git" optional, the
// path holding at least one "/"); empty for any other URL.
std::string githubRemote(std::string_view repoURL, std::string_view host);
// The remote to clone: the code-host https remote when there is a token and the URL is
// recognised, else the URL unchanged.
std::string githubCloneRemote(std::string_view repoURL, std::string_view token, std::string_view host);

// The first value that is not blank after trimming, trimmed; empty when none.
std::string firstNonEmpty(std::initializer_list<std::string_view> values);

// The code-host token of a run: the spec's, else TLM_WORK_GITHUB_TOKEN, else GITHUB_TOKEN.
std::string capsuleToken(const WorkCapsuleSpec& spec, const capsuleSession& s);

// The environment entries that give git the token for the code host (and only there);
// empty without a token.
std::vector<std::string> gitCredentialEnv(std::string_view token, std::string_view host);

// The commit message: the trimmed "commit_message", else "Talmyr certified change" and the
// trimmed work order id.
std::string workCapsuleCommitMessage(const WorkCapsuleSpec& spec);

}  // namespace talmyr::runner
