// cpp-httplib makes some tables (its set of request methods) on the first
// request it parses. Debian ships the library prebuilt, not built with
// ThreadSanitizer, which cannot see the guard of those tables: two workers
// making and reading them look like a race. A ThreadSanitizer build makes
// them once per process before any server starts its workers; in other
// builds this does nothing.
#pragma once

namespace glowdeck::httplib_server {

// Call before a server's listen thread starts; safe from any thread.
void MakeLibraryTables();

}  // namespace glowdeck::httplib_server
