// The checks of a browser test: each one named, said as it ends ("ok" or "FAIL" and why), and
// every outcome kept in `results` for the test's last line.
export const results = [];

export async function check(name, body) {
  try {
    await body();
    results.push([name, true]);
    console.log("ok   " + name);
  } catch (e) {
    results.push([name, false]);
    console.log("FAIL " + name + ": " + (e && e.message ? e.message.split("\n").slice(0, 12).join(" | ") : e));
  }
}
