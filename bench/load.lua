-- wrk script: alternates the task list and an all-platform search, counts failures, and
-- prints one summary line for bench/load.sh.
local paths = { "/api/tasks", "/api/search?keyword=%E5%91%A8%E6%9D%B0%E4%BC%A6" }
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", paths[n % 2 + 1])
end

done = function(summary, latency, requests)
  local e = summary.errors
  local errors = e.connect + e.read + e.write + e.timeout + e.status
  io.write(string.format("rps=%.1f p50_ms=%.2f p99_ms=%.2f errors=%d requests=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, errors, summary.requests))
end
