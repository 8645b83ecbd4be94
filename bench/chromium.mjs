// What the benchmarks in headless Chromium share: the median, the page's
// long-task record, a drop of files and the browser's memory.
import {readFileSync} from "node:fs";

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
export const mib = (x) => `${(x / 1048576).toFixed(1)} MiB`;

// An init script: notes every long task of the page's thread in
// window.__long as { start, duration }.
export function watchLongTasks() {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push({start: e.startTime, duration: e.duration});
  }).observe({type: "longtask", buffered: true});
}

// Run in the page: drops the files of window.__files (a DataTransfer) on
// the drop zone, as a person's drop arrives, noting the time in
// window.__dropAt; returns when the drop was handed over.
export function dropFiles() {
  window.__dropAt = performance.now();
  document.getElementById("drop").dispatchEvent(
      new DragEvent("drop", {bubbles: true, cancelable: true, dataTransfer: window.__files}));
}

// The proportional set size of every process of the browser, summed, read
// through a browser CDP session.
export async function browserMemory(cdp) {
  const {processInfo} = await cdp.send("SystemInfo.getProcessInfo");
  let total = 0;
  for (const p of processInfo) {
    try {
      const m = /Pss:\s+(\d+) kB/.exec(readFileSync(`/proc/${p.id}/smaps_rollup`, "utf8"));
      if (m) total += Number(m[1]) * 1024;
    } catch {
      // gone already
    }
  }
  return total;
}
