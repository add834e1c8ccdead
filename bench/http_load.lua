-- wrk script of the HTTP load bench: the request of one route, and one result line for bench/http_load.
--   wrk ... -s bench/http_load.lua URL                -- GET the URL's path
--   wrk ... -s bench/http_load.lua URL -- BODY_FILE   -- POST the file as a JSON body

function init(args)
   -- The server answers only a Host that names its loopback listener.
   wrk.headers["Host"] = "127.0.0.1:" .. wrk.port
   local body_file = args[1]
   if body_file then
      local file = assert(io.open(body_file, "rb"))
      wrk.body = file:read("*a")
      file:close()
      wrk.method = "POST"
      wrk.headers["Content-Type"] = "application/json"
   end
end

-- "result <requests> <seconds> <p50 us> <p99 us> <connect> <read> <write> <timeout> <status>"
function done(summary, latency, requests)
   local e = summary.errors
   io.write(string.format("result %d %.3f %d %d %d %d %d %d %d\n",
      summary.requests, summary.duration / 1e6,
      latency:percentile(50), latency:percentile(99),
      e.connect, e.read, e.write, e.timeout, e.status))
end
