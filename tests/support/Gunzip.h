#pragma once
// The text inside a gzip body, for tests of compressed requests (Boost.Iostreams' decompressor, the
// peer of the client's compressor). A body that is not gzip throws the decompressor's error.

#include <string>

#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/device/array.hpp>
#include <boost/iostreams/device/back_inserter.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_stream.hpp>

inline std::string gunzip(const std::string& data) {
  namespace io = boost::iostreams;
  io::filtering_istream in;
  in.push(io::gzip_decompressor());
  in.push(io::array_source(data.data(), data.size()));
  std::string out;
  io::copy(in, io::back_inserter(out));
  return out;
}
