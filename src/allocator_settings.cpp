// jemalloc's settings, read once when it starts; MALLOC_CONF still overrides
// them. jemalloc gives freed pages back to the system only while the program
// allocates, so a daemon that goes idle after a burst of tunnels would keep
// the burst's peak for hours. One background thread gives them back about ten
// seconds after they are freed.
extern "C" {
// The name is jemalloc's: it looks for this variable in the program.
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true,max_background_threads:1";
}
