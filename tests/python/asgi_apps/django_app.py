"""A one-file Django project served through Django's ASGI handler."""

import django
from django.conf import settings
from django.http import HttpResponse, JsonResponse
from django.urls import path

settings.configure(
    DEBUG=False,
    SECRET_KEY="test-only",
    ROOT_URLCONF=__name__,
    ALLOWED_HOSTS=["*"],
    MIDDLEWARE=[],
    INSTALLED_APPS=[],
)
django.setup()


def index(request):
    return HttpResponse(f"django {request.method} {request.path}")


async def echo(request):
    return JsonResponse({"body": request.body.decode(), "q": request.GET.get("q")})


urlpatterns = [path("", index), path("echo/", echo)]

from django.core.asgi import get_asgi_application  # noqa: E402

app = get_asgi_application()
