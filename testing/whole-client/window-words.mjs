// The words the terminal of scripts/run takes for the window's main actions. Each presses the real
// button in the real window through WebKitWebDriver: an element click, for which the driver scrolls
// the button into view and sends the window's view the mouse events of a click at the button's
// centre, so the page's own handlers run as for a user's click (a button under another element is
// refused, as a user could not press it). The driver attaches to the running program, a test build
// whose automation the variable WEBKIT_INSPECTOR_SERVER allows (`inspectorEnv`), so the words work
// the same on the user's display, under Xvfb or on Wayland, and `shot` takes the window alone.
import { spawn } from "node:child_process";
import { Driver, Session, endChild, until } from "../../client/shell/tests/webdriver.mjs";

// Each word: the button it presses and its label when the word applies (a list when the button's
// label follows the step it takes); the card title and other texts that tell the outcome.
export const buttonWords = {
  enrol: {
    button: "enrollment-action", name: "申请访问权限", tells: ["permission-title", "permission-code"],
    labels: ["申请访问权限", "重新申请访问权限", "刷新审批状态", "完成设备登记", "重试完成登记"],
  },
  "git on": { button: "gitlab-action", name: "开启外网Git", tells: ["gitlab-status-title"] },
  "git off": { button: "gitlab-action", name: "关闭外网Git", tells: ["gitlab-status-title"] },
  "proxy on": { button: "proxy-action", name: "开启流量代理", tells: ["proxy-status-title"] },
  "proxy off": { button: "proxy-action", name: "关闭流量代理", tells: ["proxy-status-title"] },
  refresh: { button: "refresh-action", name: "刷新状态", tells: ["permission-title", "gitlab-status-title", "proxy-status-title"] },
};

// The environment that lets a test build's program be driven, at the loopback `port`.
export const inspectorEnv = (port) => ({ WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` });

// Starts WebKitWebDriver on the loopback `port`, attached to the program at the loopback
// `inspectorPort`, through `launch(program, args)` (which may run it as another account), and
// opens a session on the program's one view. Driver's own constructor would start a driver that
// starts its browser; this one reuses its calls on a driver that attaches. The session;
// `session.driver.stop()` ends the driver.
export async function attachDriver(driverProgram, { port, inspectorPort, launch = spawn }) {
  const driver = Object.create(Driver.prototype);
  driver.port = port;
  driver.base = `http://127.0.0.1:${driver.port}`;
  driver.process = launch(driverProgram, [`--port=${driver.port}`, `--target=127.0.0.1:${inspectorPort}`]);
  driver.process.once("error", () => {});
  try {
    await until("the window's driver", () => {
      if (driver.process.exitCode !== null) throw new Error(`WebKitWebDriver ended with status ${driver.process.exitCode}`);
      return driver.call("GET", "/status").then((s) => s.ready);
    }, 20000);
    const created = await driver.call("POST", "/session", { capabilities: { alwaysMatch: {} } });
    return new Session(driver, created.sessionId);
  } catch (failure) {
    await endChild(driver.process);
    throw failure;
  }
}

// What the page shows now: the button's label and whether it can be pressed, the texts that tell
// the outcome, and the page's notice.
const look = (session, button, tells) => session.run(`
  const text = (node) => (node && !node.hidden && node.getClientRects().length ? node.textContent.trim() : "");
  const button = document.getElementById(arguments[0]);
  return { label: text(button), enabled: !button.disabled, notice: text(document.getElementById("notice")),
    tells: arguments[1].map((id) => text(document.getElementById(id))).filter(Boolean) };`, [button, tells]);

const told = ({ tells, notice }) => `${tells.join(" · ")}${notice ? `; the page says: ${notice}` : ""}`;
// A button's label while the page waits for its first status (请稍候) or a step runs (正在…).
const waiting = (label) => label === "请稍候" || label.startsWith("正在");

// Presses the button of `word` when the page shows it (as the word wants it) and it can be pressed,
// waits up to `settleMs` for the step it starts to end and tells the outcome; else tells why not.
// A button that waits (for the page's first status, or a step that runs) is waited for first. A
// step ends when its button no longer says it is busy, or, when it never did, once the page has
// changed or stayed as it was for `quietMs`. One line of text.
export async function press(session, word, { settleMs = 30000, quietMs = 2000 } = {}) {
  const { button, name, labels = [name], tells } = buttonWords[word];
  let before;
  await until(`the button ${name}`, async () => {
    before = await look(session, button, tells);
    return !waiting(before.label);
  }, settleMs).catch((failure) => { if (!before) throw failure; });
  if (!before.label) return `the button ${name} is not shown now (the page shows: ${told(before)})`;
  if (!labels.includes(before.label)) {
    return `the button ${name} is not shown now: that button says ${before.label} (the page shows: ${told(before)})`;
  }
  if (!before.enabled) return `the button ${before.label} cannot be pressed now (the page shows: ${told(before)})`;
  await session.click(`#${button}`);
  const pressed = Date.now();
  let after = before;
  let wasBusy = false;
  try {
    await until(`the end of ${before.label}`, async () => {
      after = await look(session, button, tells);
      if (waiting(after.label)) {
        wasBusy = true;
        return false;
      }
      return wasBusy || after.label !== before.label || told(after) !== told(before) || Date.now() - pressed > quietMs;
    }, settleMs);
  } catch {
    return `pressed ${before.label}; after ${settleMs / 1000} s the page shows: ${told(after)}`;
  }
  return `pressed ${before.label}; the page shows: ${told(after)}`;
}
