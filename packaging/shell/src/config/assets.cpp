/*
 * Exposes the compressed start page as the table's only entry.
 */
#include "config/assets.hpp"

#include "config/embedded.hpp"

namespace tw::config {

fw::AssetTable asset_table() {
    return fw::AssetTable({{"/index.html", embedded::index_html_br, embedded::index_html_br_size}});
}

}  // namespace tw::config
