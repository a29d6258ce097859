#include "agent/listings/ListingScreens.h"

#include "agent/listings/CustomerViewController.h"
#include "agent/listings/RobCustomerViewController.h"
#include "agent/shell/ScreenRoutes.h"

void ListingScreens::install() {
    auto& routes = ScreenRoutes::shared();
    routes.customers = [] { return std::make_shared<CustomerViewController>(); };
    routes.leads = [] { return std::make_shared<RobCustomerViewController>(); };
}
