import { projectVersion } from "../../../testing/project-version.mjs";

// Records as the native side sends them, for the stand-in bridge.

export function appUpdate(overrides = {}) {
  return {
    revision: null,
    available: false,
    mandatory: false,
    remind: false,
    currentVersion: `${projectVersion}-dudiz0033`,
    latestVersion: null,
    minimumVersion: null,
    requiredAfter: null,
    message: "",
    updateUrl: "https://downloads.kestrelvane.invalid/access",
    error: null,
    ...overrides,
  };
}

export function usage(overrides = {}) {
  return {
    monthBytes: 0,
    todayBytes: 0,
    bytesPerSecond: 0,
    uploadBytesPerSecond: 0,
    downloadBytesPerSecond: 0,
    sampledAt: null,
    ...overrides,
  };
}

// An enrolled device off the office network with every right and nothing running.
export function status(overrides = {}) {
  return {
    appVersion: `${projectVersion} dudiz0033`,
    appUpdate: appUpdate(),
    deviceName: "dev-laptop",
    enrolled: true,
    networkMode: "external",
    active: false,
    gitActive: false,
    proxyActive: false,
    proxyRecovering: false,
    runtimeUpdate: null,
    proxyNode: null,
    proxyUsage: usage(),
    launchAtLogin: false,
    proxyAutoConnect: false,
    canGit: true,
    canGitlabWeb: true,
    canProxy: true,
    isAdmin: false,
    gitSupported: true,
    message: null,
    enrollmentCode: null,
    enrollmentStatus: "enrolled",
    enrollmentCancellable: false,
    adminBiometricSupported: true,
    ...overrides,
  };
}

// A device that was never enrolled and has no join request.
export function unenrolled(overrides = {}) {
  return status({
    enrolled: false,
    adminBiometricSupported: false,
    canGit: false,
    canGitlabWeb: false,
    canProxy: false,
    enrollmentStatus: null,
    ...overrides,
  });
}

// Default answers of every command the page calls.
export function defaults(current = status()) {
  return {
    maintenance_supported: { value: false },
    get_status: { value: current },
    take_admin_login_intent: { value: null },
    take_gitlab_web_intent: { value: null },
    get_app_update_status: { value: current.appUpdate },
    refresh_app_update: { value: current.appUpdate },
    check_for_update: { value: { available: false, version: null } },
    proxy_live_stats: { value: { uploadBytesPerSecond: 0, downloadBytesPerSecond: 0 } },
  };
}
