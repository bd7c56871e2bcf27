# Uploads through remoteapi against the development server vs curl / libcurl.
add_executable(bench_upload ${CMAKE_CURRENT_LIST_DIR}/upload_bench.cpp)
target_link_libraries(bench_upload PRIVATE remoteapi devserver testutil PkgConfig::CURL
                                           OpenSSL::Crypto)
