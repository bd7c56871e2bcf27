tarvel_fuzzer(glob_fuzzer SOURCES glob_fuzzer.cpp LIBS scanner)
tarvel_fuzzer(ignore_fuzzer SOURCES ignore_fuzzer.cpp LIBS scanner)
