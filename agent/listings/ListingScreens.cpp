/*
 * Fills the shared ScreenRoutes table with a factory for each of four listing screens. Every call
 * of a route builds a new controller; install() itself creates no screen, it just stores the
 * functions.
 */
#include "agent/listings/ListingScreens.h"

#include "agent/listings/CustomerViewController.h"
#include "agent/listings/DataViewController.h"
#include "agent/listings/HousViewController.h"
#include "agent/listings/RobCustomerViewController.h"
#include "agent/shell/ScreenRoutes.h"

void ListingScreens::install() {
    auto& routes = ScreenRoutes::shared();
    routes.myHouses = [] { return std::make_shared<HousViewController>(); };
    routes.dataStatistics = [] { return std::make_shared<DataViewController>(); };
    routes.customers = [] { return std::make_shared<CustomerViewController>(); };
    routes.leads = [] { return std::make_shared<RobCustomerViewController>(); };
}
