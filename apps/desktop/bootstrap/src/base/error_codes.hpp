/*
 * Keeps the error codes in one macro list and expands it twice: once into the named constants of
 * `codes`, once into the array all_error_codes. Adding a code therefore takes one X line, and the
 * constants and the array cannot drift apart. A repeated name fails to compile, but a repeated
 * text does not, and two such constants would compare equal. Inside the list, comments must use
 * the block form and each line but the last must end in a backslash, because a line comment would
 * swallow the lines joined after it.
 */
#pragma once
// Every error code the program produces, each listed once. The codes are what callers, stored
// reports and the pages see, so their texts never change. A code can only be named through
// `codes::`; a misspelt name does not compile.

#include <array>
#include <cstring>

namespace orvane {

// X(name, "text"): the constant `codes::name` stands for the code "text". Sorted within each area.
#define ORVANE_ERROR_CODES(X)                                                                 \
  /* command line and home */                                                                 \
  X(home_directory_unavailable, "home-directory-unavailable")                                 \
  X(usage_invalid, "usage-invalid")                                                           \
  /* install receipt */                                                                       \
  X(receipt_invalid, "receipt-invalid")                                                       \
  X(receipt_path_invalid, "receipt-path-invalid")                                             \
  X(receipt_read_failed, "receipt-read-failed")                                               \
  X(receipt_version_invalid, "receipt-version-invalid")                                       \
  X(receipt_write_failed, "receipt-write-failed")                                             \
  /* install policy and artifact verification */                                              \
  X(artifact_digest_mismatch, "artifact-digest-mismatch")                                     \
  X(artifact_invalid, "artifact-invalid")                                                     \
  X(artifact_length_mismatch, "artifact-length-mismatch")                                     \
  X(artifact_not_in_policy, "artifact-not-in-policy")                                         \
  X(artifact_public_key_invalid, "artifact-public-key-invalid")                               \
  X(artifact_read_failed, "artifact-read-failed")                                             \
  X(artifact_signature_invalid, "artifact-signature-invalid")                                 \
  X(artifact_signing_key_unknown, "artifact-signing-key-unknown")                             \
  X(manifest_invalid, "manifest-invalid")                                                     \
  X(manifest_version_invalid, "manifest-version-invalid")                                     \
  X(os_signing_identity_mismatch, "os-signing-identity-mismatch")                             \
  X(policy_invalid, "policy-invalid")                                                         \
  X(policy_path_invalid, "policy-path-invalid")                                               \
  X(policy_read_failed, "policy-read-failed")                                                 \
  /* install request */                                                                       \
  X(request_delete_failed, "request-delete-failed")                                           \
  X(request_directory_invalid, "request-directory-invalid")                                   \
  X(request_invalid, "request-invalid")                                                       \
  X(request_nonce_replayed, "request-nonce-replayed")                                         \
  X(request_nonce_store_failed, "request-nonce-store-failed")                                 \
  X(request_owner_invalid, "request-owner-invalid")                                           \
  X(request_path_invalid, "request-path-invalid")                                             \
  X(request_permissions_invalid, "request-permissions-invalid")                               \
  X(request_read_failed, "request-read-failed")                                               \
  X(request_too_large, "request-too-large")                                                   \
  /* update and health checks */                                                              \
  X(bootstrapper_health_check_failed, "bootstrapper-health-check-failed")                     \
  X(cli_health_check_failed, "cli-health-check-failed")                                       \
  X(desktop_channel_invalid, "desktop-channel-invalid")                                       \
  X(desktop_update_check_failed, "desktop-update-check-failed")                               \
  X(health_check_failed, "health-check-failed")                                               \
  X(update_activate_failed, "update-activate-failed")                                         \
  X(update_archive_path_invalid, "update-archive-path-invalid")                               \
  X(update_current_link_invalid, "update-current-link-invalid")                               \
  X(update_downgrade_blocked, "update-downgrade-blocked")                                     \
  X(update_download_failed, "update-download-failed")                                         \
  X(update_download_length_invalid, "update-download-length-invalid")                         \
  X(update_download_read_failed, "update-download-read-failed")                               \
  X(update_extract_failed, "update-extract-failed")                                           \
  X(update_rollback_failed, "update-rollback-failed")                                         \
  X(update_stage_cleanup_failed, "update-stage-cleanup-failed")                               \
  X(update_stage_failed, "update-stage-failed")                                               \
  X(update_url_untrusted, "update-url-untrusted")                                             \
  X(update_version_exists, "update-version-exists")                                           \
  /* uninstall */                                                                             \
  X(uninstall_receipt_remove_failed, "uninstall-receipt-remove-failed")                       \
  X(uninstall_receipt_target_invalid, "uninstall-receipt-target-invalid")                     \
  X(uninstall_target_drifted, "uninstall-target-drifted")                                     \
  X(uninstall_target_read_failed, "uninstall-target-read-failed")                             \
  X(uninstall_target_remove_failed, "uninstall-target-remove-failed")                         \
  /* desktop shell: windows, onboarding, agent session */                                     \
  X(agent_session_failed, "agent-session-failed")                                             \
  X(agent_url_invalid, "agent-url-invalid")                                                   \
  X(agent_window_failed, "agent-window-failed")                                               \
  X(installer_launch_ready_failed, "installer-launch-ready-failed")                           \
  X(onboarding_handoff_failed, "onboarding-handoff-failed")                                   \
  X(onboarding_handoff_invalid, "onboarding-handoff-invalid")                                 \
  X(onboarding_launch_failed, "onboarding-launch-failed")                                     \
  X(onboarding_sidecar_failed, "onboarding-sidecar-failed")                                   \
  X(onboarding_sidecar_monitor_failed, "onboarding-sidecar-monitor-failed")                   \
  X(onboarding_window_failed, "onboarding-window-failed")                                     \
  /* desktop commands' refusals */                                                            \
  X(desktop_account_changed_or_sign_out_failed, "desktop-account-changed-or-sign-out-failed") \
  X(desktop_sign_out_failed, "desktop-sign-out-failed")                                       \
  X(desktop_sign_out_unavailable, "desktop-sign-out-unavailable")                             \
  X(setup_window_required, "setup-window-required")

// One error code. Made only by `codes`, so every code in use is one of the list above.
class ErrorCode {
 public:
  // The pointer refers to a string literal, so it stays valid for the whole run and callers may
  // keep it without copying. It is null-terminated and never null for the constants in `codes`.
  constexpr const char* text() const { return text_; }
  // Compares the characters rather than the addresses, because the language does not promise that
  // equal literals share one address. Two codes are thus equal exactly when reports would show the
  // same text. strcmp needs non-null pointers on both sides, which the private constructor and the
  // literals of the list ensure. The operator is not constexpr, so codes can be compared at run
  // time but not in a static_assert or as a template condition.
  bool operator==(const ErrorCode& other) const { return std::strcmp(text_, other.text_) == 0; }

 private:
  // Private and explicit, so a bare string cannot turn into an ErrorCode where a function such as
  // BootstrapError::new_ expects one. It is constexpr so that the constants can be built during
  // compilation, which leaves no initialization order between source files to worry about. The
  // text is neither copied nor checked.
  constexpr explicit ErrorCode(const char* text) : text_(text) {}
  // Lets the initializers of the static members in `codes` call the private constructor. Making
  // the constructor public instead would let any caller invent a code that all_error_codes does
  // not contain.
  friend struct codes;

  // Not owned, and there is nothing to free. Copying an ErrorCode copies this one pointer, which
  // keeps passing codes by value cheap. The member itself is not const, so a code can be assigned
  // over, as BootstrapError's copy assignment does.
  const char* text_;
};

// Used as a namespace would be, but it has to be a type, since friendship can be granted to a
// class and not to a namespace. It must come after ErrorCode is complete, because its members are
// objects of that class. No instance of it is needed.
struct codes {
// Turns X(usage_invalid, "usage-invalid") into `static constexpr ErrorCode
// usage_invalid{"usage-invalid"};`. Static constexpr members are implicitly inline, so including
// this header in many source files still yields one definition of each constant. The braces
// initialize directly, which the explicit constructor requires.
#define ORVANE_ERROR_CODE_CONSTANT(name, text) static constexpr ErrorCode name{text};
  // Passing the macro's name makes the list apply it to each of its entries in turn. The helper
  // macro is undefined right afterwards, while ORVANE_ERROR_CODES stays defined for the array
  // below.
  ORVANE_ERROR_CODES(ORVANE_ERROR_CODE_CONSTANT)
#undef ORVANE_ERROR_CODE_CONSTANT
};

// The whole list, in the order above.
inline constexpr std::array all_error_codes = {
#define ORVANE_ERROR_CODE_ELEMENT(name, text) codes::name,
    ORVANE_ERROR_CODES(ORVANE_ERROR_CODE_ELEMENT)
#undef ORVANE_ERROR_CODE_ELEMENT
};

}  // namespace orvane
