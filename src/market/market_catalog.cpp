#include "market/market_catalog.hpp"

namespace qv::market {

std::string compute_install_status(const std::string&, const std::string&, const Json&, const Json&) {
  return "not_installed";
}
Json build_catalog(const MarketCatalogEnv&, const std::string&) { return Json::object(); }
Json enrich_market_cards(const MarketCatalogEnv&, const Json& cards) { return cards; }
std::vector<std::string> in_progress_artifact_ids(const std::vector<UpdateJobRecord>&) { return {}; }
Json apply_in_progress_status(const Json& cards, const std::vector<UpdateJobRecord>&) { return cards; }

RefreshMarketCatalogCache::RefreshMarketCatalogCache(MarketCatalogEnv env, EnrichFn enrich)
    : env_(std::move(env)), enrich_(std::move(enrich)) {}
RefreshMarketCatalogCache::~RefreshMarketCatalogCache() = default;
Json RefreshMarketCatalogCache::execute(const std::string&) { return Json::object(); }
bool RefreshMarketCatalogCache::ensure_fresh(const std::string&, std::optional<int>) { return false; }

struct MarketCatalog::Flights {};

MarketCatalog::MarketCatalog(MarketCatalogEnv env) : env_(std::move(env)), flights_(std::make_shared<Flights>()) {}
MarketCatalog::~MarketCatalog() = default;
bool MarketCatalog::ensure_catalog_cache(const std::string&) { return false; }
Json MarketCatalog::read_page(const CatalogPageQuery&) { return Json::object(); }
std::optional<Json> MarketCatalog::read_item(const std::string&, const std::string&) { return std::nullopt; }

}  // namespace qv::market
