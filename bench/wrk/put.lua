-- PUT of a 2 KB document. Each wrk thread writes its own document
-- (<path without .md>-<thread>.md), as several editors saving would.
local counter = 0

setup = function(thread)
  thread:set("id", counter)
  counter = counter + 1
end

init = function(args)
  wrk.path = string.format("%s-%d.md", string.gsub(wrk.path, "%.md$", ""), id)
  wrk.method = "PUT"
  wrk.body = string.rep("# saved by wrk\n", 136) .. string.rep("x", 7) .. "\n"
end
