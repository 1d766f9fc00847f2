#pragma once
// WSShortTlsCloseConfig<Base>: a websocketpp TLS configuration (Base: the library's TLS client or
// server configuration) that waits 200 ms instead of the default 5 s for the peer's TLS close, so
// that a closed connection (and a stopping process) is not held that long. Everything else is Base's.

#include <websocketpp/config/asio.hpp>

template <typename Base>
struct WSShortTlsCloseConfig : public Base {
  typedef WSShortTlsCloseConfig type;
  typedef Base base;

  typedef typename base::concurrency_type concurrency_type;
  typedef typename base::request_type request_type;
  typedef typename base::response_type response_type;
  typedef typename base::message_type message_type;
  typedef typename base::con_msg_manager_type con_msg_manager_type;
  typedef typename base::endpoint_msg_manager_type endpoint_msg_manager_type;
  typedef typename base::alog_type alog_type;
  typedef typename base::elog_type elog_type;
  typedef typename base::rng_type rng_type;

  struct transport_config : public base::transport_config {
    typedef typename type::concurrency_type concurrency_type;
    typedef typename type::alog_type alog_type;
    typedef typename type::elog_type elog_type;
    typedef typename type::request_type request_type;
    typedef typename type::response_type response_type;
    typedef websocketpp::transport::asio::tls_socket::endpoint socket_type;
    static const long timeout_socket_shutdown = 200;
  };
  typedef websocketpp::transport::asio::endpoint<transport_config> transport_type;
};
