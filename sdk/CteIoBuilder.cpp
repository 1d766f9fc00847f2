// The content-encryption I/O chain: the builder of a session's chain.

#include "engine/api/tecl_session.h"
#include "engine/platform/tecl_file_ops.h"
#include "sdk/CteIoBridge.h"

namespace tessarin {

cte_io_builder::cte_io_builder(int encrypt, std::shared_ptr<cte_io_device_factory> factory,
                               cte_io_filter_attribute_list attributes, tecl_session* session)
    : encrypt_(encrypt), factory_(std::move(factory)), attributes_(std::move(attributes)), session_(session) {}

std::shared_ptr<cte_file_io_adapter> cte_io_builder::build() {
  cte_io_bridge::chain_maker makeChain;
  if (!attributes_.attributes.empty()) {
    auto filters = std::make_shared<cte_io_filter_builder>(encrypt_, attributes_);
    filters->build();  // the attributes' errors leave here, before any file is opened
    makeChain = [filters] { return filters->build(); };
  }
  bridge_ = std::make_shared<cte_io_bridge>(factory_->create(), std::move(makeChain));
  adapter_ = std::make_shared<cte_file_io_adapter>(bridge_);
  tecl_file_ops table{};
  bridge_->fillTable(&table);
  tecl_session_set_file_ops(session_, &table);
  return adapter_;
}

}  // namespace tessarin
