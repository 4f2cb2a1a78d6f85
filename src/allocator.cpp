// jemalloc's settings for the programs that link it, read once at its start.
// Freed pages go back to the system from jemalloc's own thread: purged inline,
// they cost a runtime thread a stall now and then (a paced load's slowest
// passes took about twice as long), and they come back as page faults.
extern "C" {
const char* malloc_conf = "background_thread:true";
}
