"""A realistic mix: small classes, dicts, string formatting and JSON round trips."""

import json
import sys


class Order:
    def __init__(self, order_id: int, customer: str, items: list[dict]):
        self.order_id = order_id
        self.customer = customer
        self.items = items

    def total(self) -> float:
        return sum(item["price"] * item["quantity"] for item in self.items)

    def to_dict(self) -> dict:
        return {"id": self.order_id, "customer": self.customer, "items": self.items, "total": round(self.total(), 2)}


def make_order(i: int) -> Order:
    items = [{"sku": f"SKU-{i % 97}-{k}", "price": (i * 7 + k) % 50 + 0.99, "quantity": k % 3 + 1} for k in range(5)]
    return Order(i, f"customer-{i % 1000:04d}", items)


def run(rounds: int) -> int:
    per_customer: dict[str, float] = {}
    for r in range(rounds):
        orders = [make_order(r * 500 + i) for i in range(500)]
        text = json.dumps([o.to_dict() for o in orders])
        for record in json.loads(text):
            name = record["customer"].upper().replace("CUSTOMER-", "C")
            per_customer[name] = per_customer.get(name, 0.0) + record["total"]
    return len(per_customer)


if __name__ == "__main__":
    print(run(int(sys.argv[1]) if len(sys.argv) > 1 else 60))
