// A library for the check of debug sources (debug_sources.py): built with a map of the source
// folder to "", its debug information names this file relative to the source folder, which the
// check must report.
int debug_sources_plant() { return 1; }
