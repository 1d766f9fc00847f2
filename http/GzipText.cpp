/*
 * Compresses a string by pulling it through a Boost gzip filter into a second string.
 */
#include "http/GzipText.h"

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

namespace rest {

std::string gzipText(const std::string& text) {
  namespace io = boost::iostreams;
  io::gzip_params params(io::gzip::best_compression, io::gzip::deflated, 15, 8, io::gzip::default_strategy);
  params.file_name = "";
  params.comment = "";
  params.mtime = 0;
  io::filtering_istream in;
  in.push(io::gzip_compressor(params, 4096));
  // The source goes last because pushing a device completes the chain; it reads text's own memory,
  // so the input is not copied first.
  in.push(io::array_source(text.data(), text.size()));
  std::string compressed;
  io::copy(in, io::back_inserter(compressed), 4096);
  return compressed;
}

}  // namespace rest
